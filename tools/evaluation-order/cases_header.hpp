// Included by cases.cpp: the plugin reads only the file being compiled, so this header's
// fault is not reported there.
#pragma once
#include <vector>

inline int header_pops(std::vector<int>& cursor) {
  int v = cursor.back();
  cursor.pop_back();
  return v;
}
inline int header_changed_twice(std::vector<int> cursor) { return header_pops(cursor) - header_pops(cursor); }
