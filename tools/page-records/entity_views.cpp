/*
 * Turns entity lines held as text into C++ to read, a section per view. entity_views_text splits
 * the view column of every line and gathers the view names, then view_section goes over all the
 * lines for one view at a time to write its struct, its field descriptions and its copies to other
 * views. The parsed pieces only borrow the lines' text, which must stay alive until the output is
 * built.
 */
#include "entity_views.hpp"

#include <algorithm>
#include <cstddef>

namespace ostrel::page_records {
namespace {

// The views that only tag lines (ostrel/core/entity.hpp): no struct of their own.
constexpr std::string_view kTags[] = {"kind_column", "mcp_update"};

// A tag shows up as a comment after the member and gets no section or copy list.
bool is_tag(std::string_view view) { return std::find(std::begin(kTags), std::end(kTags), view) != std::end(kTags); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "(x)" as "x".
std::string_view unparen(std::string_view s) {
  s = trim(s);
  // Takes off one outer pair: `(std::map<A, B>)` gives `std::map<A, B>`. The preprocessor would
  // split the bare form at its comma when passed as a macro argument.
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = trim(s.substr(1, s.size() - 2));
  return s;
}

// One view of a line: its name and its refinements (".page(...)..."), as written.
struct View {
  std::string_view name;
  std::string_view refinements;
};

// The groups of "(a)(b, .x())...", string literals skipped whole.
std::vector<View> views_of(std::string_view text) {
  std::vector<View> out;
  std::size_t depth = 0;
  std::size_t open = 0;
  // Offset in `text` of the group's first comma outside inner parentheses; npos means a view
  // without refinements. Later commas stay part of the refinements.
  std::size_t comma = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A parenthesis or comma in a literal must not change the depth or split the group. The scan
    // stops on the closing quote, and a backslash skips the character after it, so an escaped
    // quote does not end the literal.
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '(') {
      if (depth++ == 0) {
        open = i;
        comma = std::string_view::npos;
      }
    } else if (c == ')' && depth > 0) {
      if (--depth == 0) {
        const std::string_view inner = text.substr(open + 1, i - open - 1);
        if (comma == std::string_view::npos) {
          out.push_back({trim(inner), {}});
        } else {
          // `inner` begins one past `open`, hence the -1. In `(b, .x())` open is 0 and comma is 2,
          // so the name is inner's first character, `b`, and what follows from its index 2 trims
          // to `.x()`.
          out.push_back({trim(inner.substr(0, comma - open - 1)), trim(inner.substr(comma - open))});
        }
      }
    } else if (c == ',' && depth == 1 && comma == std::string_view::npos) {
      comma = i;
    }
  }
  return out;
}

// Null when the line does not list the view. The pointer is into `views` and lasts only while that
// vector is unchanged.
const View* find_view(const std::vector<View>& views, std::string_view name) {
  for (const View& v : views)
    if (v.name == name) return &v;
  return nullptr;
}

struct ParsedLine {
  const core::entity::Line* line;
  std::vector<View> views;
};

// What a line's initialiser column makes of the member: `= 22`, nothing or `(null)`.
std::string member_init(std::string_view init) {
  init = trim(init);
  // A leading parenthesis is a mark, not an initialiser. Otherwise a space is put in front, so
  // that `= 22` can follow the member's name directly.
  if (init.empty() || init.front() == '(') return {};
  return " " + std::string(init);
}

// The refinements the line's initialiser column adds to every view: a line not marked
// `(null)` leaves an optional member out when absent and out of the array form.
std::string_view default_refinements(const core::entity::Line& line) {
  const std::string_view init = trim(line.init);
  if (!init.empty() && init.front() == '(') return {};
  const std::string_view type = unparen(line.type);
  if (!type.starts_with("std::optional<") && !type.starts_with("::std::optional<")) return {};
  return ".left_out_when_absent().not_in_array()";
}

void view_section(std::string& out, std::string_view view, const std::vector<ParsedLine>& lines,
                  const std::vector<std::string_view>& all_views) {
  out += "\n// ---------------------------------------------------------------- ";
  out += view;
  out += "\n\n// #define OSTREL_ENTITY_MEMBERS ";
  out += view;
  out += "\nstruct ";
  out += view;
  out += " {\n";
  for (const ParsedLine& p : lines) {
    if (find_view(p.views, view) == nullptr) continue;
    out += "  ";
    out += unparen(p.line->type);
    out += " ";
    out += p.line->member;
    out += member_init(p.line->init);
    out += ";";
    std::string tags;
    for (std::string_view tag : kTags)
      if (find_view(p.views, tag) != nullptr) tags += (tags.empty() ? "" : ", ") + std::string(tag);
    if (!tags.empty()) out += "  // " + tags;
    out += "\n";
  }
  out += "};\n\n";

  // The description, as OSTREL_ENTITY_DESCRIPTION writes it for a use naming this view.
  out += "// #define OSTREL_ENTITY_DESCRIPTION ";
  out += view;
  out += ", T, \"Name\", forms (a record whose only form is the row keys its fields by member)\n";
  out += "constexpr auto record_description(std::type_identity<";
  out += view;
  out += ">) {\n  using R = ";
  out += view;
  out += ";\n  return ::ostrel::core::record::describe<R>(\"Name\", forms";
  for (const ParsedLine& p : lines) {
    const View* v = find_view(p.views, view);
    if (v == nullptr) continue;
    out += ",\n      ::ostrel::core::record::field(\"";
    out += p.line->key;
    out += "\", &R::";
    out += p.line->member;
    out += ")";
    // The defaults go before the view's own refinements: an optional member with an empty
    // initialiser column and `.x()` on this view gets
    // `.left_out_when_absent().not_in_array().x()`.
    out += default_refinements(*p.line);
    out += v->refinements;
  }
  out += ");\n}\n";

  // The copies to the other views: the lines listing both.
  std::string copies;
  for (std::string_view to : all_views) {
    if (to == view) continue;
    std::string members;
    for (const ParsedLine& p : lines) {
      // Of three lines listing `(A)(B)`, `(A)` and `(B)`, only the first one's member is copied,
      // and it appears both in A's list to B and in B's list to A.
      if (find_view(p.views, view) == nullptr || find_view(p.views, to) == nullptr) continue;
      members += members.empty() ? "" : ", ";
      members += p.line->member;
    }
    // Views sharing no line get no entry, and with no entries at all the whole copy block is left
    // out.
    if (members.empty()) continue;
    copies += "//   to ";
    copies += to;
    copies += ": ";
    copies += members;
    copies += "\n";
  }
  if (!copies.empty()) {
    out += "\n// #define OSTREL_ENTITY_COPY ";
    out += view;
    out += ", From, to_view, To, name: `to.m = from.m;` for\n";
    out += copies;
  }
}

}  // namespace

std::string entity_views_text(const EntityFile& file) {
  std::vector<ParsedLine> lines;
  std::vector<std::string_view> views;  // in the order first met
  for (const core::entity::Line& line : file.lines) {
    // The reference is good for this pass only, as the next emplace_back may move the elements.
    // The names gathered in `views` point at the line's text, not into the vector, so they stay
    // valid.
    ParsedLine& p = lines.emplace_back(ParsedLine{&line, views_of(line.views)});
    for (const View& v : p.views)
      if (!is_tag(v.name) && std::find(views.begin(), views.end(), v.name) == views.end()) views.push_back(v.name);
  }
  std::string out = "// What the lines of ostrel/core/entities/";
  out += file.name;
  out += ".def become, view by view, as the entity macros\n"
         "// (ostrel/core/entity.hpp) expand them. Written by ostrel-write-desktop-page-records "
         "--entity-views\n"
         "// to be read: the build compiles the .def file itself. A struct is named after its view "
         "here; its\n"
         "// use names it, and gives the record's name and forms.\n";
  // Has to wait until all the lines are parsed: a section also lists copies to views first met on
  // later lines.
  for (std::string_view view : views) view_section(out, view, lines, views);
  return out;
}

std::vector<std::pair<std::string, std::string>> entity_view_files() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const EntityFile& file : entity_files())
    out.emplace_back(std::string(file.name) + ".hpp", entity_views_text(file));
  return out;
}

}  // namespace ostrel::page_records
