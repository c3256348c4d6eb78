/*
 * Reads a command line word by word. Next makes each word current and splits a "--name=value" word
 * into its name and an attached value. The caller then asks Value, Flag or Seed how the current
 * option is used, and each failing read writes its message into the caller's error string.
 */
#include "lab/main/command_line.h"

#include "lab/files/text.h"

namespace lab {

bool CommandLine::Next() {
    if (next_ >= words_.size()) return false;
    i_ = next_++;
    word_ = words_[i_];
    attached_.reset();
    // Only words starting with "--" are split, so an argument holding '=' stays whole.
    if (word_.rfind("--", 0) == 0) {
        if (auto eq = word_.find('='); eq != std::string::npos) {
            attached_ = word_.substr(eq + 1);
            word_ = word_.substr(0, eq);
        }
    }
    return true;
}

std::optional<std::string> CommandLine::Value(const char* what) {
    std::optional<std::string> v = attached_;
    // Without an attached value the following word is consumed, even one starting with "--", so
    // Next skips it.
    if (!v && next_ < words_.size()) v = words_[next_++];
    if (!v || v->empty()) {
        *error_ = "option " + word_ + " needs " + what;
        return std::nullopt;
    }
    return v;
}

bool CommandLine::Flag() {
    if (attached_) *error_ = "option " + word_ + " takes no value";
    return !attached_;
}

std::optional<std::uint64_t> CommandLine::Seed() {
    auto v = Value("a number");
    if (!v) return std::nullopt;
    auto n = ParseUnsigned(*v, 10, UINT64_MAX);
    if (!n) *error_ = "option --seed takes a decimal number from 0 to 18446744073709551615, got '" + *v + "'";
    return n;
}

}  // namespace lab
