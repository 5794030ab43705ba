// A shared library for the line table comparison: enough code from enough headers (templates,
// inlined calls, functions in sections of their own) that its line program has many sequences,
// many files and long runs of rows. Built once per DWARF layout.
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#define LINES_LIBRARY_API __declspec(dllexport)
#else
#define LINES_LIBRARY_API __attribute__((visibility("default")))
#endif

namespace {

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::ostringstream out;
  for (const T& v : values) out << v << ',';
  return out.str();
}

struct record {
  std::string name;
  double weight;
};

bool lighter(const record& a, const record& b) { return a.weight < b.weight; }

}  // namespace

LINES_LIBRARY_API std::string LINES_LIBRARY_ENTRY(int count) {
  std::vector<record> records;
  std::map<std::string, int> seen;
  for (int i = 0; i < count; ++i) {
    records.push_back(record{std::to_string(i * 7 % 13), i * 0.5});
    ++seen[records.back().name];
  }
  std::sort(records.begin(), records.end(), lighter);
  std::vector<int> counts;
  for (const auto& [name, n] : seen) counts.push_back(n + static_cast<int>(name.size()));
  std::vector<double> weights;
  for (const record& r : records) weights.push_back(r.weight);
  return joined(counts) + joined(weights);
}
