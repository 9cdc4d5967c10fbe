#pragma once

// Included before every source of the fuzzer. clang 14 lacks the builtin
// behind libstdc++'s std::source_location, which the App's log calls take
// as a default argument; this gives the same class from the builtins
// clang 14 has. A compiler with the real one keeps it.

#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.m_file = file;
    where.m_function = function;
    where.m_line = line;
    where.m_column = column;
    return where;
  }
  constexpr const char* file_name() const noexcept { return m_file; }
  constexpr const char* function_name() const noexcept { return m_function; }
  constexpr unsigned line() const noexcept { return m_line; }
  constexpr unsigned column() const noexcept { return m_column; }

 private:
  const char* m_file = "";
  const char* m_function = "";
  unsigned m_line = 0;
  unsigned m_column = 0;
};
}  // namespace std
#endif
