// The module agreement.py resolves: ordinary C++ whose small functions, templates and library
// algorithms the optimizer inlines several levels deep.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace workload {

// The zero defaults make point{} the neutral start value for the accumulate in centroid_spread.
struct point {
  double x = 0;
  double y = 0;
};

inline double dot(const point& a, const point& b) { return a.x * b.x + a.y * b.y; }
inline point scaled(const point& p, double k) { return point{p.x * k, p.y * k}; }
inline point sum(const point& a, const point& b) { return point{a.x + b.x, a.y + b.y}; }

// Expects low <= high. A NaN fails both comparisons and comes back unchanged.
template <typename T>
T clamp_to(T value, T low, T high) {
  return value < low ? low : (value > high ? high : value);
}

class shape {
 public:
  virtual ~shape() = default;
  virtual double area() const = 0;
  virtual std::string name() const = 0;
};

class polygon final : public shape {
 public:
  explicit polygon(std::vector<point> corners) : corners_(std::move(corners)) {}
  // Shoelace formula: the cross products of neighbouring corners add up to twice the signed area,
  // so clockwise corners give a negative result.
  double area() const override {
    double twice = 0;
    for (std::size_t i = 0; i < corners_.size(); ++i) {
      const point& a = corners_[i];
      // The modulo joins the last corner back to the first. With no corners the loop body never
      // runs, so there is no division by zero.
      const point& b = corners_[(i + 1) % corners_.size()];
      twice += a.x * b.y - b.x * a.y;
    }
    return clamp_to(twice / 2, -1e12, 1e12);
  }
  std::string name() const override { return "polygon of " + std::to_string(corners_.size()); }

 private:
  std::vector<point> corners_;
};

class circle final : public shape {
 public:
  circle(point centre, double radius) : centre_(centre), radius_(radius) {}
  double area() const override { return 3.14159265358979 * radius_ * radius_; }
  std::string name() const override {
    std::ostringstream text;
    text << "circle at " << centre_.x << "," << centre_.y;
    return text.str();
  }

 private:
  point centre_;
  double radius_;
};

// Every third index gives a circle and the others a polygon of 3 to 7 corners; a count of zero or
// less gives an empty vector.
std::vector<std::unique_ptr<shape>> make_shapes(int count) {
  std::vector<std::unique_ptr<shape>> shapes;
  for (int i = 0; i < count; ++i) {
    if (i % 3 == 0) {
      shapes.push_back(std::make_unique<circle>(point{double(i), double(-i)}, i * 0.5));
    } else {
      std::vector<point> corners;
      for (int k = 0; k < 3 + i % 5; ++k)
        corners.push_back(scaled(point{double(k), double(i)}, 1.5));
      shapes.push_back(std::make_unique<polygon>(std::move(corners)));
    }
  }
  return shapes;
}

// Shapes with equal names share one entry and their areas add up. Polygon names hold only the
// corner count, so for 10 shapes the 4 circles and 6 polygons leave 9 entries: indices 2 and 7
// both have 5 corners.
std::map<std::string, double> areas_by_name(const std::vector<std::unique_ptr<shape>>& shapes) {
  std::map<std::string, double> areas;
  for (const auto& s : shapes) areas[s->name()] += s->area();
  return areas;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '.') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      current.clear();
    } else {
      // Setting bit 0x20 lower-cases ASCII letters without a locale lookup.
      current.push_back(static_cast<char>(c | 0x20));
    }
  }
  // Text that doesn't end in a separator still holds its last word here.
  if (!current.empty()) out.push_back(current);
  return out;
}

std::unordered_map<std::string, int> histogram(const std::vector<std::string>& list) {
  std::unordered_map<std::string, int> counts;
  for (const std::string& w : list) ++counts[w];
  return counts;
}

std::vector<std::pair<std::string, int>> most_common(const std::string& text, std::size_t n) {
  const auto counts = histogram(words(text));
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  // Ties are broken by the word because the hash map's iteration order is unspecified. For the
  // text used below, "the" (3) comes first, then "brown" and "dog" out of the words seen once.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  if (sorted.size() > n) sorted.resize(n);
  return sorted;
}

double centroid_spread(const std::vector<point>& cloud) {
  point centre = std::accumulate(cloud.begin(), cloud.end(), point{},
                                 [](const point& a, const point& b) { return sum(a, b); });
  // The zero factor for an empty cloud avoids dividing by its size.
  centre = scaled(centre, cloud.empty() ? 0 : 1.0 / cloud.size());
  double spread = 0;
  for (const point& p : cloud) {
    const point d = sum(p, scaled(centre, -1));
    spread += dot(d, d);
  }
  return spread;
}

// Adler-32. Reducing at each step keeps both sums below 65536, so the halves packed at the end
// can't overlap. A single byte 7 gives a = 8 and b = 8, hence 524296.
std::uint64_t checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t a = 1;
  std::uint64_t b = 0;
  for (std::uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

}  // namespace workload

// C linkage and default visibility keep the symbol unmangled and exported. Every result feeds the
// return value, so the work stays observable: n = 1 gives 0 + 1 + 3 + 524296 = 524300.
extern "C" __attribute__((visibility("default"))) double agreement_workload(int n) {
  const auto shapes = workload::make_shapes(n);
  const auto areas = workload::areas_by_name(shapes);
  const auto common = workload::most_common("the quick brown fox, the lazy dog. the end", 3);
  std::vector<workload::point> cloud;
  for (int i = 0; i < n; ++i) cloud.push_back(workload::point{double(i % 7), double(i % 11)});
  // Needs n >= 0: a negative n converts to a huge size and the vector constructor throws.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n), 7);
  return workload::centroid_spread(cloud) + double(areas.size()) + double(common.size()) +
         double(workload::checksum(bytes));
}
