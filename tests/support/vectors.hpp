// Test vectors as data. A vector file holds records separated by blank
// lines; each record is "field: value" lines. A field whose name ends in
// "_hex" holds bytes as hex, any other field holds text (the rest of the
// line). Lines starting with "#" are comments.
#pragma once

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "memzero/memzero.hpp"

namespace vaulton::testing {

struct Vector {
  std::string file;  // where it came from, for messages
  std::map<std::string, std::string> fields;

  bool Has(const std::string& k) const { return fields.count(k) != 0; }
  const std::string& Text(const std::string& k) const {
    auto it = fields.find(k);
    if (it == fields.end()) throw std::runtime_error(file + ": missing field " + k);
    return it->second;
  }
  std::vector<uint8_t> Bytes(const std::string& k) const {
    if (Has(k + "_hex")) return FromHex(Text(k + "_hex"));
    const std::string& t = Text(k);
    return {t.begin(), t.end()};
  }
  std::string Name() const { return Has("name") ? Text("name") : file; }

  static std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex) {
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
  }
};

// Shows a vector by its name in test listings.
inline void PrintTo(const Vector& v, std::ostream* os) { *os << v.Name(); }

inline std::vector<Vector> ReadVectors(const std::string& path) {
  std::vector<Vector> out;
  std::ifstream in(path);
  std::string line;
  Vector cur{std::filesystem::path(path).filename().string(), {}};
  auto flush = [&] {
    if (!cur.fields.empty()) out.push_back(cur);
    cur.fields.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    cur.fields[line.substr(0, colon)] = value;
  }
  flush();
  return out;
}

// Every record of every file with `extension` under `dir`, in name order.
inline std::vector<Vector> ReadVectorDir(const std::string& dir, const std::string& extension) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == extension) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<Vector> out;
  for (const auto& f : files) {
    for (auto& v : ReadVectors(f)) out.push_back(std::move(v));
  }
  return out;
}

inline std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace vaulton::testing
