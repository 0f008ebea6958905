// OpenAPI document records written as pretty JSON or as block YAML, in one pass over the
// records through a small event sink per format.
#include <yaml.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core_names.hpp"
#include "exchange/yaml_writer.hpp"
#include "ostrel/http/openapi_export.hpp"

namespace ostrel::http::openapi_export {

// Turns an OpenApiDocument into JSON or YAML text, and a single operation into a JSON value. The
// write overloads walk the records and send begin, key, value and end calls to a Sink, so the
// order of members in a record's write is their order in the text. JsonSink and YamlSink append to
// their own string, while ValueSink builds a json::Value from the same calls. Inside an object a
// key call must come right before its value, and each begin needs its matching end. JsonSink needs
// no closing step, but the text of YamlSink is complete only after finish.
OpenApiSchema::OpenApiSchema(const OpenApiSchema& other)
    : type(other.type),
      properties(other.properties),
      items(other.items ? std::make_unique<OpenApiSchema>(*other.items) : nullptr) {}

OpenApiSchema& OpenApiSchema::operator=(const OpenApiSchema& other) {
  // The full copy is made before anything here is released, so assigning a schema from a part of
  // itself, such as s = *s.items, still reads live data. The temporary must reach a move
  // assignment operator; with the copy one alone this line would call itself without end.
  if (this != &other) *this = OpenApiSchema(other);
  return *this;
}

namespace {

// Events of one document; containers report whether they hold anything when they open.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin_object(bool empty) = 0;
  virtual void end_object() = 0;
  virtual void begin_array(bool empty) = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void string(std::string_view s) = 0;
  // A number's text, a boolean or null, written as it stands.
  virtual void plain(std::string_view text) = 0;
};

// ---------------------------------------------------------------- JSON

class JsonSink final : public Sink {
 public:
  std::string out;

  void begin_object(bool empty) override { open('{', empty); }
  void end_object() override { close('}'); }
  void begin_array(bool empty) override { open('[', empty); }
  void end_array() override { close(']'); }
  // The key counts as the element of the object: element() puts the comma and line break before
  // it, and after_key_ then keeps the value on the same line.
  void key(std::string_view k) override {
    element();
    json::write_string(out, k);
    out += ": ";
    after_key_ = true;
  }
  void string(std::string_view s) override {
    element();
    json::write_string(out, s);
  }
  void plain(std::string_view text) override {
    element();
    out += text;
  }

 private:
  struct Level {
    bool empty;
    bool first = true;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;

  // Indents two spaces for each container still open, so close() must pop its level first for the
  // bracket to line up with the line that opened it.
  void newline() {
    out.push_back('\n');
    out.append(levels_.size() * 2, ' ');
  }
  // Before a key, or a value that is not the value of a key.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.first) out.push_back(',');
    level.first = false;
    newline();
  }
  void open(char c, bool empty) {
    // Must run before the push, since the comma and indent of this container belong to its parent.
    // For an object whose one key a holds [1], the text is {, then a at two spaces with [ beside
    // it, 1 at four spaces, ] at two and } at none.
    element();
    out.push_back(c);
    levels_.push_back(Level{empty});
  }
  void close(char c) {
    Level level = levels_.back();
    levels_.pop_back();
    // A container in which nothing was written closes on the same line, as {} or [], also when it
    // was announced as filled.
    if (!level.empty && !level.first) newline();
    out.push_back(c);
  }
};

// ---------------------------------------------------------------- YAML

int write_handler(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* yaml_text(std::string_view s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())); }

// Feeds a libyaml emitter that writes into out. The first failure clears ok_, later events are
// then dropped without reaching the emitter, and finish() reports the error, so the writing code
// has nothing to check in between.
class YamlSink final : public Sink {
 public:
  YamlSink() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    initialised_ = true;
    yaml_emitter_set_output(&emitter_, write_handler, &out);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    event(yaml_stream_start_event_initialize, YAML_UTF8_ENCODING);
    event(yaml_document_start_event_initialize, nullptr, nullptr, nullptr, 1);
  }
  ~YamlSink() override {
    if (initialised_) yaml_emitter_delete(&emitter_);
  }
  // A plain copy of the emitter would free its buffers twice and go on writing to the out of the
  // first object, whose address it holds.
  YamlSink(const YamlSink&) = delete;
  YamlSink& operator=(const YamlSink&) = delete;

  std::string out;

  // Ends the document; the emitter's problem text on failure.
  Result<std::string> finish() {
    // These two events close what the constructor opened. The emitter holds back output in its own
    // buffer, so out is read only after them and the flush.
    event(yaml_document_end_event_initialize, 1);
    event(yaml_stream_end_event_initialize);
    if (ok_) yaml_emitter_flush(&emitter_);
    if (!ok_) {
      // problem stays null when the failure came before the emitter saw the event, as when
      // yaml_scalar_event_initialize refuses text that is not valid UTF-8.
      std::string problem = emitter_.problem != nullptr ? emitter_.problem : "the YAML emitter failed";
      return core::fail(AppError::config("OpenAPI YAML serialization failed: " + problem));
    }
    return std::move(out);
  }

  void begin_object(bool empty) override {
    // The two nulls are anchor and tag; with the implicit flag at 1 no tag is printed. Flow style
    // prints an empty mapping as {}.
    event(yaml_mapping_start_event_initialize, nullptr, nullptr, 1,
          empty ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
  }
  void end_object() override { event(yaml_mapping_end_event_initialize); }
  void begin_array(bool empty) override {
    event(yaml_sequence_start_event_initialize, nullptr, nullptr, 1,
          empty ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
  }
  void end_array() override { event(yaml_sequence_end_event_initialize); }
  void key(std::string_view k) override { string(k); }
  void string(std::string_view s) override {
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    switch (exchange::yaml_string_style(s)) {
      case exchange::YamlStringStyle::Literal:
        style = YAML_LITERAL_SCALAR_STYLE;
        break;
      case exchange::YamlStringStyle::SingleQuoted:
        style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        break;
      case exchange::YamlStringStyle::DoubleQuoted:
        style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
        break;
      case exchange::YamlStringStyle::Plain:
        break;
    }
    scalar(s, style);
  }
  // Bypasses yaml_string_style: the boolean true must stay unquoted to be read as one, while a
  // string with the text true goes through string().
  void plain(std::string_view text) override { scalar(text, YAML_PLAIN_SCALAR_STYLE); }

 private:
  yaml_emitter_t emitter_{};
  bool initialised_ = false;
  bool ok_ = true;

  void emit(yaml_event_t& event) {
    if (!ok_) {
      // yaml_emitter_emit, which would free the event, is not called on this path, so the event
      // has to be deleted by hand.
      yaml_event_delete(&event);
      return;
    }
    // yaml_emitter_emit takes the event over, also when it fails.
    if (yaml_emitter_emit(&emitter_, &event) == 0) ok_ = false;
  }
  // Emits the event that `initialize` makes of the arguments.
  template <class... A>
  void event(int (*initialize)(yaml_event_t*, A...), std::type_identity_t<A>... args) {
    // type_identity_t takes args out of deduction: A comes from the signature of initialize alone,
    // and a nullptr or 1 converts to the pointer or int expected there.
    yaml_event_t e;
    initialize(&e, args...);
    emit(e);
  }
  void scalar(std::string_view s, yaml_scalar_style_t style) {
    yaml_event_t event;
    // Plain scalars resolve by their text; quoted and block ones are strings.
    const int plain_implicit = style == YAML_PLAIN_SCALAR_STYLE ? 1 : 0;
    // Fails on text that is not valid UTF-8, among others. There is then no event to delete, and
    // only ok_ records the failure.
    if (yaml_scalar_event_initialize(&event, nullptr, nullptr, yaml_text(s), static_cast<int>(s.size()), plain_implicit,
                                     1, style) == 0) {
      ok_ = false;
      return;
    }
    emit(event);
  }
};

// ---------------------------------------------------------------- records

void write(Sink& sink, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      sink.plain("null");
      break;
    case json::Type::Bool:
      sink.plain(v.as_bool() ? "true" : "false");
      break;
    case json::Type::Number:
      sink.plain(v.number_text());
      break;
    case json::Type::String:
      sink.string(v.as_string());
      break;
    case json::Type::Array:
      sink.begin_array(v.as_array().empty());
      for (const json::Value& item : v.as_array()) write(sink, item);
      sink.end_array();
      break;
    case json::Type::Object: {
      // Objects of a JSON value are written in key order, whichever way they were built.
      std::vector<const json::Member*> members;
      for (const json::Member& m : v.as_object()) members.push_back(&m);
      if (v.as_object().ordered()) {
        std::ranges::sort(members, [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      }
      sink.begin_object(members.empty());
      for (const json::Member* m : members) {
        sink.key(m->key);
        write(sink, m->value);
      }
      sink.end_object();
      break;
    }
  }
}

// Every record's member count for the empty test of its object.
template <class Map>
void write_map(Sink& sink, const Map& map, auto&& write_value) {
  sink.begin_object(map.empty());
  for (const auto& [k, v] : map) {
    sink.key(k);
    write_value(v);
  }
  sink.end_object();
}

template <class List>
void write_list(Sink& sink, const List& list, auto&& write_item) {
  sink.begin_array(list.empty());
  for (const auto& item : list) write_item(item);
  sink.end_array();
}

// Writes the members of one object; the caller opens and closes it.
class Members {
 public:
  explicit Members(Sink& sink) : sink_(sink) {}
  void text(std::string_view key, std::string_view value) {
    sink_.key(key);
    sink_.string(value);
  }
  // Without this overload a std::string argument would be ambiguous, as it converts equally well
  // to string_view and to optional.
  void text(std::string_view key, const std::string& value) { text(key, std::string_view(value)); }
  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, std::string_view(*value));
  }
  void boolean(std::string_view key, bool value) {
    sink_.key(key);
    sink_.plain(value ? "true" : "false");
  }
  void value(std::string_view key, const std::optional<json::Value>& v) {
    if (!v) return;
    sink_.key(key);
    write(sink_, *v);
  }
  template <class F>
  void nested(std::string_view key, F&& fn) {
    sink_.key(key);
    fn();
  }
  // `key` and the map as an object (each value written by write_value), or the list as an
  // array; nothing where there is none.
  template <class Map, class F>
  void map_if_any(std::string_view key, const Map& map, F&& write_value) {
    if (!map.empty()) nested(key, [&] { write_map(sink_, map, write_value); });
  }
  template <class List, class F>
  void list_if_any(std::string_view key, const List& list, F&& write_item) {
    if (!list.empty()) nested(key, [&] { write_list(sink_, list, write_item); });
  }
  // Keys are written as they stand, so whoever fills ext must give names that differ from the
  // fixed members and begin with x-, as OpenAPI asks.
  void extensions(const Extensions& ext) {
    for (const auto& [k, v] : ext) {
      sink_.key(k);
      write(sink_, v);
    }
  }

 private:
  Sink& sink_;
};

// Writes one object; `fill` writes its members.
template <class F>
void write_object(Sink& sink, F&& fill, bool empty = false) {
  // empty has to be settled before fill runs. Callers whose members can all be absent, such as the
  // schema writer, work it out from the same conditions that fill uses.
  sink.begin_object(empty);
  Members m(sink);
  fill(m);
  sink.end_object();
}

// Recurses through properties and items; a null items pointer ends the descent. A list of strings
// comes out as type array with an items object of type string. A schema with neither type,
// properties nor items becomes {}, which in OpenAPI accepts any value.
void write(Sink& sink, const OpenApiSchema& s) {
  write_object(
      sink,
      [&](Members& m) {
        m.text("type", s.type);
        m.map_if_any("properties", s.properties, [&](const OpenApiSchema& p) { write(sink, p); });
        if (s.items) m.nested("items", [&] { write(sink, *s.items); });
      },
      !s.type && s.properties.empty() && !s.items);
}

void write(Sink& sink, const OpenApiMediaType& media) {
  write_object(sink, [&](Members& m) {
    m.nested("schema", [&] { write(sink, media.schema); });
    m.value("example", media.example);
  });
}

void write(Sink& sink, const OpenApiServerVariable& var) {
  write_object(sink, [&](Members& m) {
    m.text("default", var.default_value);
    m.extensions(var.extensions);
  });
}

void write(Sink& sink, const OpenApiServer& server) {
  write_object(sink, [&](Members& m) {
    m.text("url", server.url);
    m.map_if_any("variables", server.variables, [&](const OpenApiServerVariable& v) { write(sink, v); });
    m.extensions(server.extensions);
  });
}

// The list's entries are alternatives and the names within one entry apply together, as OpenAPI
// defines. Unlike map_if_any, this keeps empties: a scheme without scopes is written as its name
// with [], and a requirement without schemes as {}.
void write_security(Sink& sink, const std::vector<SecurityRequirement>& security) {
  write_list(sink, security, [&](const SecurityRequirement& req) {
    write_map(sink, req, [&](const std::vector<std::string>& scopes) {
      write_list(sink, scopes, [&](const std::string& s) { sink.string(s); });
    });
  });
}

void write(Sink& sink, const OpenApiParameter& p) {
  write_object(sink, [&](Members& m) {
    m.text("name", p.name);
    m.text("in", p.in);
    m.boolean("required", p.required);
    m.nested("schema", [&] { write(sink, p.schema); });
    m.value("example", p.example);
    m.extensions(p.extensions);
  });
}

void write(Sink& sink, const OpenApiHeader& h) {
  write_object(sink, [&](Members& m) {
    m.nested("schema", [&] { write(sink, h.schema); });
    m.value("example", h.example);
    m.extensions(h.extensions);
  });
}

void write(Sink& sink, const OpenApiResponse& r) {
  write_object(sink, [&](Members& m) {
    m.text("description", r.description);
    m.map_if_any("headers", r.headers, [&](const OpenApiHeader& h) { write(sink, h); });
    m.map_if_any("content", r.content, [&](const OpenApiMediaType& mt) { write(sink, mt); });
    m.extensions(r.extensions);
  });
}

void write(Sink& sink, const OpenApiOperation& op) {
  write_object(sink, [&](Members& m) {
    m.list_if_any("tags", op.tags, [&](const std::string& t) { sink.string(t); });
    m.text("summary", op.summary);
    m.text("description", op.description);
    m.list_if_any("parameters", op.parameters, [&](const OpenApiParameter& p) { write(sink, p); });
    if (op.request_body) {
      m.nested("requestBody", [&] {
        write_object(sink, [&](Members& bm) {
          bm.nested("content", [&] {
            write_map(sink, op.request_body->content, [&](const OpenApiMediaType& mt) { write(sink, mt); });
          });
          bm.extensions(op.request_body->extensions);
        });
      });
    }
    m.nested("responses", [&] { write_map(sink, op.responses, [&](const OpenApiResponse& r) { write(sink, r); }); });
    // A present but empty list writes security as [], which in OpenAPI lifts the document's
    // security for this operation; an absent one leaves the document's in force.
    if (op.security) m.nested("security", [&] { write_security(sink, *op.security); });
    m.list_if_any("servers", op.servers, [&](const OpenApiServer& s) { write(sink, s); });
    m.extensions(op.extensions);
  });
}

void write(Sink& sink, const OpenApiSecurityScheme& s) {
  write_object(sink, [&](Members& m) {
    m.text("type", s.type);
    m.text("scheme", s.scheme);
    m.text("bearerFormat", s.bearer_format);
    m.text("in", s.in);
    m.text("name", s.name);
    m.text("description", s.description);
    m.extensions(s.extensions);
  });
}

void write(Sink& sink, const OpenApiDocument& d) {
  write_object(sink, [&](Members& m) {
    m.text("openapi", d.openapi);
    m.nested("info", [&] {
      write_object(sink, [&](Members& im) {
        im.text("title", d.info.title);
        im.text("description", d.info.description);
        im.text("version", d.info.version);
      });
    });
    m.list_if_any("servers", d.servers, [&](const OpenApiServer& s) { write(sink, s); });
    m.list_if_any("tags", d.tags, [&](const OpenApiTag& t) {
      write_object(sink, [&](Members& tm) {
        tm.text("name", t.name);
        tm.extensions(t.extensions);
      });
    });
    // The key is written even when there are no paths. A path item kept only for its extensions,
    // as build_document makes for an unsupported method, does not count as empty and prints them.
    m.nested("paths", [&] {
      write_map(sink, d.paths, [&](const OpenApiPathItem& item) {
        write_object(
            sink,
            [&](Members& pm) {
              for (const auto& [method, op] : item.operations) pm.nested(method, [&] { write(sink, op); });
              pm.extensions(item.extensions);
            },
            item.operations.empty() && item.extensions.empty());
      });
    });
    if (d.components) {
      m.nested("components", [&] {
        const auto& schemes = d.components->security_schemes;
        write_object(
            sink,
            [&](Members& cm) {
              cm.map_if_any("securitySchemes", schemes, [&](const OpenApiSecurityScheme& s) { write(sink, s); });
            },
            schemes.empty());
      });
    }
    if (d.security) m.nested("security", [&] { write_security(sink, *d.security); });
    m.extensions(d.extensions);
  });
}

// Collects the events of one value into a JSON value (objects in key order).
class ValueSink final : public Sink {
 public:
  json::Value result;

  void begin_object(bool) override { open(json::Value::object()); }
  void end_object() override { close(); }
  void begin_array(bool) override { open(json::Value::array()); }
  void end_array() override { close(); }
  void key(std::string_view k) override { key_ = std::string(k); }
  void string(std::string_view s) override { put(json::Value(s)); }
  void plain(std::string_view text) override {
    if (text == "null") {
      put(json::Value());
    } else if (text == "true" || text == "false") {
      put(json::Value(text == "true"));
    } else {
      // Text that does not parse as a number becomes null instead of an error.
      put(json::Value::number_from_text(text).value_or(json::Value()));
    }
  }

 private:
  std::vector<std::pair<std::string, json::Value>> stack_;
  std::string key_;

  void put(json::Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    json::Value& top = stack_.back().second;
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top.insert(std::move(key_), std::move(v));
    }
  }
  // Saves the pending key, which keys inside the container will overwrite. For a holding [1],
  // key(a) and begin_array push a with an empty array, 1 is appended to that array, and close()
  // brings a back for put().
  void open(json::Value container) { stack_.emplace_back(std::move(key_), std::move(container)); }
  void close() {
    // The pair is moved out before pop_back destroys it. put() must run after the pop, so that the
    // value lands in the parent or, for the outermost container, in result.
    auto [key, value] = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(key);
    put(std::move(value));
  }
};

}  // namespace

Result<std::string> serialize_document(const OpenApiDocument& document, ApiCollectionExportFormat format) {
  switch (format) {
    case ApiCollectionExportFormat::Json: {
      JsonSink sink;
      write(sink, document);
      return std::move(sink.out);
    }
    case ApiCollectionExportFormat::Yaml: {
      YamlSink sink;
      write(sink, document);
      return sink.finish();
    }
    default:
      return core::fail(AppError::validation("expected OpenAPI format"));
  }
}

// Goes through the same write overload as the document, so an operation kept inside an extension
// has the same members as one under paths.
json::Value to_json(const OpenApiOperation& operation) {
  ValueSink sink;
  write(sink, operation);
  return std::move(sink.result);
}

}  // namespace ostrel::http::openapi_export
