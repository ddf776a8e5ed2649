// Reading an lld-link map's public symbols.
#include "shipped/link_map.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shipped {

bool ReadLinkMap(const std::string& path, uint64_t imageBase, std::vector<LinkMapSymbol>* out,
                 std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string where, name, value;
    if (!(fields >> where >> name >> value) || where.size() != 13 || where[4] != ':') continue;
    char* end = nullptr;
    const uint64_t address = std::strtoull(value.c_str(), &end, 16);
    if (end == value.c_str() || *end != 0 || address < imageBase) continue;
    out->push_back({address - imageBase, name});
  }
  return true;
}

}  // namespace shipped
