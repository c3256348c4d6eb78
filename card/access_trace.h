// The controller's access trace: every port access in order, the most recent
// `limit` of them. A ring over one array: recording an access costs a store
// and an index step whether or not the trace is full, and nothing is
// allocated once the array has grown to the limit. Read like a sequence
// (size, [], front/back, random-access iterators from the oldest kept).
#ifndef MIREL_CARD_ACCESS_TRACE_H
#define MIREL_CARD_ACCESS_TRACE_H

#include <cstddef>
#include <cstdint>
#include <compare>
#include <iterator>
#include <utility>
#include <vector>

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

    void Record(const PortAccess& access) {
        if (entries_.size() < limit_) {
            entries_.push_back(access);  // still growing: the oldest is at 0
            return;
        }
        ++dropped_;
        if (limit_ == 0) return;
        entries_[oldest_] = access;
        if (++oldest_ == entries_.size()) oldest_ = 0;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const PortAccess& operator[](std::size_t i) const {
        std::size_t at = oldest_ + i;
        if (at >= entries_.size()) at -= entries_.size();
        return entries_[at];
    }
    const PortAccess& front() const { return (*this)[0]; }
    const PortAccess& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    void clear() {
        entries_.clear();
        oldest_ = 0;
    }
    // Keeps the most recent `limit` accesses from now on; those beyond it
    // are dropped at once, the oldest first.
    void SetLimit(std::size_t limit) {
        std::vector<PortAccess> kept;
        const std::size_t keep = size() < limit ? size() : limit;
        kept.reserve(keep);
        for (std::size_t i = size() - keep; i < size(); ++i) kept.push_back((*this)[i]);
        dropped_ += size() - keep;
        entries_ = std::move(kept);
        oldest_ = 0;
        limit_ = limit;
    }
    std::uint64_t Dropped() const { return dropped_; }

  private:
    std::vector<PortAccess> entries_;
    std::size_t oldest_ = 0;  // the index of the oldest kept once the ring is full
    std::size_t limit_;
    std::uint64_t dropped_ = 0;
};

}  // namespace card

#endif  // MIREL_CARD_ACCESS_TRACE_H
