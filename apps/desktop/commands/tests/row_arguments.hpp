// Arguments for any command of the list, built from its page function's signature.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"
#include "ostrel/desktop/command_list.hpp"
#include "ostrel/desktop/command_pages.hpp"

namespace ostrel::desktop::testing {

// The arguments of a command's page function, from its row: each parameter gets a value of
// its type (the id of a real record where one is known, the value given for a named page type
// where there is one), placed where the row's argument text puts it.
class RowArguments {
 public:
  using Json = core::json::Value;
  RowArguments(const CommandDescription& row, const std::map<std::string, std::string>& ids,
               const std::map<std::string, Json>& types = {})
      : params_(command_page(row).params()), args_(command_page(row).args()), ids_(ids), types_(types) {}

  std::optional<Json> build() {
    if (args_.empty()) return Json::object();
    text_ = args_;
    pos_ = 0;
    return object();
  }

 private:
  std::optional<Json> object() {
    if (!eat('{')) return std::nullopt;
    Json out = Json::object();
    while (!eat('}')) {
      std::string name = word();
      if (name.empty()) return std::nullopt;
      if (eat(':')) {
        auto inner = object();
        if (!inner) return std::nullopt;
        out.insert(name, std::move(*inner));
      } else {
        auto v = value_of(name);
        if (!v) return std::nullopt;
        out.insert(name, std::move(*v));
      }
      (void)eat(',');
    }
    return out;
  }
  std::optional<Json> value_of(std::string_view name) const {
    std::string_view params = params_;
    const std::string key = std::string(name) + ": ";
    const auto at = params.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view type = params.substr(at + key.size());
    type = type.substr(0, std::min(type.find(", "), type.find(" = ")));
    return value_of_type(name, type);
  }
  std::optional<Json> value_of_type(std::string_view name, std::string_view type) const {
    if (auto id = ids_.find(std::string(name)); id != ids_.end()) return Json(id->second);
    if (auto given = types_.find(std::string(type)); given != types_.end()) return given->second;
    if (type.starts_with("{ ")) return fields_of(type);
    // A list: one value of its element type.
    if (type.ends_with("[]")) {
      auto one = value_of_type(name, type.substr(0, type.size() - 2));
      if (!one) return std::nullopt;
      Json list = Json::array();
      list.push_back(std::move(*one));
      return list;
    }
    if (type.starts_with("string")) return Json("none");
    // A terminal's size the session takes (a smaller one is refused before it reaches the peer).
    if (name == "cols" || name == "rows") return Json(name == "cols" ? 100 : 30);
    if (type.starts_with("number")) return Json(1);
    if (type.starts_with("boolean")) return Json(false);
    if (type == "ChannelRef") return *core::json::parse(R"({"__channel":1})");
    if (type == "McpClient") return Json("codex");
    if (type == "SshCommandHistoryQuery") {
      Json query = Json::object();
      query.insert("workspaceId", ids_.at("workspaceId"));
      return query;
    }
    return std::nullopt;
  }
  // An object type written inline, "{ a: string; b: number }": each field a value.
  std::optional<Json> fields_of(std::string_view type) const {
    const auto end = type.find(" }");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = type.substr(2, end - 2);
    Json out = Json::object();
    while (!rest.empty()) {
      const auto stop = rest.find("; ");
      std::string_view field = rest.substr(0, stop);
      rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 2);
      const auto colon = field.find(": ");
      if (colon == std::string_view::npos) return std::nullopt;
      auto v = value_of_type(field.substr(0, colon), field.substr(colon + 2));
      if (!v) return std::nullopt;
      out.insert(std::string(field.substr(0, colon)), std::move(*v));
    }
    return out;
  }
  bool eat(char c) {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string word() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    const auto start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string params_;
  std::string args_;
  const std::map<std::string, std::string>& ids_;
  std::map<std::string, Json> types_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace ostrel::desktop::testing
