#pragma once

// kor::VekDisplayer: a debug text dump of Vek records, one value per line,
// indented by one tab per level.
//
//   name: value
//   rec: {            list: 2, [          map: 1, {
//   \tfield: 1        \t1                 \t(
//   }                 \t2                 \t\t{ ...key fields... }
//                     ]                   \t\t{ ...value fields... }
//                                         \t)
//                                         }
//
// A record is any type with void display(kor::VekDisplayer&) const that
// displays its fields as its writer writes them.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace kor {

class VekDisplayer {
 public:
  explicit VekDisplayer(std::ostream& os, int level = 0) : os_(os), level_(level) {}

  int level() const { return level_; }

  // A character as itself, a string's bytes as they are.
  VekDisplayer& display(char v, const char* name = nullptr) {
    line(name) << v;
    return endLine();
  }
  VekDisplayer& display(const std::string& v, const char* name = nullptr) {
    line(name) << v;
    return endLine();
  }

  template <class T>
  requires std::is_integral_v<T> VekDisplayer& display(T v, const char* name = nullptr) {
    line(name) << static_cast<long long>(v);
    return endLine();
  }
  VekDisplayer& display(uint64_t v, const char* name = nullptr) {
    line(name) << static_cast<unsigned long long>(v);
    return endLine();
  }
  VekDisplayer& display(double v, const char* name = nullptr) {
    line(name) << v;
    return endLine();
  }

  template <class T, class A>
  VekDisplayer& display(const std::vector<T, A>& v, const char* name = nullptr) {
    if (v.empty()) {
      line(name) << "0, []";
      return endLine();
    }
    line(name) << v.size() << ", [";
    endLine();
    VekDisplayer inner(os_, level_ + 1);
    for (const auto& e : v) inner.display(e);
    tabs() << "]";
    return endLine();
  }

  template <class K, class V, class C, class A>
  VekDisplayer& display(const std::map<K, V, C, A>& m, const char* name = nullptr) {
    if (m.empty()) {
      line(name) << "0, {}";
      return endLine();
    }
    line(name) << m.size() << ", {";
    endLine();
    VekDisplayer entry(os_, level_ + 1);
    VekDisplayer inner(os_, level_ + 2);
    for (const auto& [k, v] : m) {
      entry.tabs() << "(";
      entry.endLine();
      inner.display(k);
      inner.display(v);
      entry.tabs() << ")";
      entry.endLine();
    }
    tabs() << "}";
    return endLine();
  }

  template <class T>
  requires requires(const T& r, VekDisplayer& d) { r.display(d); }
  VekDisplayer& display(const T& record, const char* name = nullptr) {
    line(name) << "{";
    endLine();
    VekDisplayer inner(os_, level_ + 1);
    record.display(inner);
    tabs() << "}";
    return endLine();
  }

 private:
  std::ostream& tabs() {
    for (int i = 0; i < level_; ++i) os_ << '\t';
    return os_;
  }
  std::ostream& line(const char* name) {
    tabs();
    if (name && *name) os_ << name << ": ";
    return os_;
  }
  VekDisplayer& endLine() {
    os_ << '\n';
    os_.flush();
    return *this;
  }

  std::ostream& os_;
  int level_;
};

}  // namespace kor
