#include "lib/pg/passfile.h"

#include <vector>

#include "lib/pg/file.h"
#include "lib/pg/keyword_value.h"

namespace veltrane::pg {

namespace {

// Splits at unescaped ':'; a backslash before ':' or '\' stands for that character.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool Matches(const std::string& field, std::string_view wanted) {
  return field == "*" || field == wanted;
}

}  // namespace

std::optional<std::string> FindPassword(std::string_view contents, const PassfileQuery& query) {
  while (!contents.empty()) {
    std::size_t newline = contents.find('\n');
    std::string_view line = TrimBlanks(contents.substr(0, newline));
    contents =
        newline == std::string_view::npos ? std::string_view() : contents.substr(newline + 1);
    if (line.starts_with('#')) continue;
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != 5) continue;
    if (Matches(fields[0], query.host) && Matches(fields[1], query.port) &&
        Matches(fields[2], query.database) && Matches(fields[3], query.user)) {
      return std::move(fields[4]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookUpPassfile(const std::string& path, const PassfileQuery& query) {
  Result<std::string> contents = ReadFile(path);
  if (!contents) return std::nullopt;
  return FindPassword(*contents, query);
}

}  // namespace veltrane::pg
