// The words of a mirelsim command line, walked one at a time: an option
// written "--name value" or "--name=value", a flag (which takes no value),
// or an argument. The first error is kept, worded for the user; the caller
// stops at it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lab {

class CommandLine {
  public:
    CommandLine(const std::vector<std::string>& words, std::string* error) : words_(words), error_(error) {}

    // Moves to the next word; false once every word was read.
    bool Next();
    // The word without its "=value" (an option's name), and as it was written.
    const std::string& word() const { return word_; }
    const std::string& written() const { return words_[i_]; }

    // The current option's value ("a file name", "a number": what it needs),
    // attached or the next word; nullopt and an error when there is none.
    std::optional<std::string> Value(const char* what);
    // True for an option given without a value; false and an error otherwise.
    bool Flag();
    // The value of --seed: a decimal number that fits 64 bits.
    std::optional<std::uint64_t> Seed();

  private:
    const std::vector<std::string>& words_;
    std::string* error_;
    std::size_t i_ = 0;
    std::size_t next_ = 0;
    std::string word_;
    std::optional<std::string> attached_;
};

}  // namespace lab
