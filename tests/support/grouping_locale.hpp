// Digit grouping of a chosen shape, installed as the global locale for one scope: the trace
// listings number their lines as the global locale groups digits.
#pragma once

#include <locale>
#include <string>
#include <utility>

namespace kelto::test {

class grouping_punct : public std::numpunct<char> {
 public:
  grouping_punct(std::string grouping, char separator)
      : grouping_(std::move(grouping)), separator_(separator) {}

 protected:
  std::string do_grouping() const override { return grouping_; }
  char do_thousands_sep() const override { return separator_; }

 private:
  std::string grouping_;
  char separator_;
};

class global_grouping {
 public:
  global_grouping(std::string grouping, char separator)
      : previous_(std::locale::global(std::locale(
            std::locale::classic(), new grouping_punct(std::move(grouping), separator)))) {}
  ~global_grouping() { std::locale::global(previous_); }

 private:
  std::locale previous_;
};

}  // namespace kelto::test
