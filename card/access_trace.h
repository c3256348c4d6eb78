// The controller's access trace: every port access in order, the most recent
// `limit` of them. A ring over one array: recording an access costs a
// compare, a store and an index step whether or not the trace is full, and
// nothing is allocated once the array has grown to the limit. Read like a sequence
// (size, [], front/back, random-access iterators from the oldest kept).
#ifndef MIREL_CARD_ACCESS_TRACE_H
#define MIREL_CARD_ACCESS_TRACE_H

#include <cstddef>
#include <cstdint>
#include <compare>
#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

#include "sim/scheduler.h"

namespace card {

struct PortAccess {
    sim::Micros time;
    bool write;
    std::uint16_t offset;
    std::uint16_t value;
};

class AccessTrace {
  public:
    class const_iterator {
      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = PortAccess;
        using difference_type = std::ptrdiff_t;
        using pointer = const PortAccess*;
        using reference = const PortAccess&;

        const_iterator() = default;
        const_iterator(const AccessTrace* trace, std::size_t index) : trace_(trace), index_(index) {}
        reference operator*() const { return (*trace_)[index_]; }
        pointer operator->() const { return &(*trace_)[index_]; }
        reference operator[](difference_type n) const { return (*trace_)[Offset(n)]; }
        const_iterator& operator++() { ++index_; return *this; }
        const_iterator operator++(int) { const_iterator was = *this; ++index_; return was; }
        const_iterator& operator--() { --index_; return *this; }
        const_iterator operator--(int) { const_iterator was = *this; --index_; return was; }
        const_iterator& operator+=(difference_type n) { index_ = Offset(n); return *this; }
        const_iterator& operator-=(difference_type n) { index_ = Offset(-n); return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

      private:
        std::size_t Offset(difference_type n) const { return static_cast<std::size_t>(static_cast<difference_type>(index_) + n); }
        const AccessTrace* trace_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = PortAccess;
    using size_type = std::size_t;

    explicit AccessTrace(std::size_t limit) : limit_(limit) {}

    // Inline and short: every port access of every test and run goes
    // through it. The slow part (growing the array, starting a lap of the
    // ring) comes once in many accesses.
    void Record(const PortAccess& access) { Record(access.time, access.write, access.offset, access.value); }
    void Record(sim::Micros time, bool write, std::uint16_t offset, std::uint16_t value) {
        if (next_ != stop_) {
            PortAccess& slot = slots_[next_++];
            slot.time = time;
            slot.write = write;
            slot.offset = offset;
            slot.value = value;
            return;
        }
        RecordAtStop(PortAccess{time, write, offset, value});
    }

    std::size_t size() const { return ring_ ? room_ : next_; }
    bool empty() const { return size() == 0; }
    const PortAccess& operator[](std::size_t i) const {
        if (!ring_) return slots_[i];
        std::size_t at = next_ + i;  // next_ is the oldest kept once the ring is full
        if (at >= room_) at -= room_;
        return slots_[at];
    }
    const PortAccess& front() const { return (*this)[0]; }
    const PortAccess& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    void clear() {
        dropped_ = Dropped();
        ring_ = false;
        next_ = 0;
        lap_start_ = 0;
        stop_ = room_;
    }
    // Keeps the most recent `limit` accesses from now on; those beyond it
    // are dropped at once, the oldest first.
    void SetLimit(std::size_t limit) {
        const std::size_t keep = size() < limit ? size() : limit;
        std::unique_ptr<PortAccess[]> kept(new PortAccess[keep]);
        for (std::size_t i = 0; i < keep; ++i) kept[i] = (*this)[size() - keep + i];
        dropped_ = Dropped() + (size() - keep);
        slots_ = std::move(kept);
        room_ = keep;
        ring_ = false;
        next_ = stop_ = lap_start_ = keep;
        limit_ = limit;
    }
    // Accesses no longer kept: each one recorded on a full ring drops the
    // oldest.
    std::uint64_t Dropped() const { return dropped_ + (ring_ ? next_ - lap_start_ : 0); }

  private:
    // Record's slow part: the array is used up to its end (or there is none).
    [[gnu::noinline]] void RecordAtStop(const PortAccess& access) {
        if (!ring_) {
            if (next_ < limit_) {
                // Growing: twice the room (within the limit); the slots
                // beyond next_ are free, and left as they come.
                std::size_t room = next_ < 512 ? 1024 : 2 * next_;
                if (room > limit_) room = limit_;
                std::unique_ptr<PortAccess[]> grown(new PortAccess[room]);
                std::copy(slots_.get(), slots_.get() + next_, grown.get());
                slots_ = std::move(grown);
                room_ = stop_ = room;
                slots_[next_++] = access;
                return;
            }
            if (limit_ == 0) {
                ++dropped_;
                return;
            }
            // Full: from now on each access takes the place of the oldest.
            ring_ = true;
        } else {
            dropped_ += next_ - lap_start_;
        }
        next_ = lap_start_ = 0;
        stop_ = room_;
        slots_[next_++] = access;
    }

    // Not the ring yet: the first next_ slots hold the accesses in order.
    // The ring: every slot holds one and next_ is the oldest, overwritten by
    // the next access; those recorded since lap_start_ dropped as many.
    std::unique_ptr<PortAccess[]> slots_;
    std::size_t room_ = 0;  // slots allocated
    std::size_t next_ = 0;
    std::size_t stop_ = 0;  // the end of the slots Record may fill without a look
    std::size_t lap_start_ = 0;
    bool ring_ = false;
    std::size_t limit_;
    std::uint64_t dropped_ = 0;
};

}  // namespace card

#endif  // MIREL_CARD_ACCESS_TRACE_H
