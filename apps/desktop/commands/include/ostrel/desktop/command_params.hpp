// The parameters of a command, as a row of the command list gives them: each once, with the
// JSON key the page sends it under and its C++ type. From them come the handler's declaration
// (its arguments already read), the reading of the call's arguments, and the page function's
// parameters and the object it sends.
//
//   Arg<T, "key">                  the page's parameter `key`, of the page's type of T
//   Arg<T, "key", "Type">          the same, where T does not give the page's type (a name of
//                                  the page's own, a union of literals)
//   Arg<T, "key", "", "value">     the page's parameter has the default `value`; parameters
//                                  with a default stand after the others on the page
//   Arg<T, "key", "", "", reader>  read by `reader` instead of T's own reader
//   Spread<T, "key">               the page's parameters are the keys of the record T; the
//                                  page sends them as one object under `key`
//   Inline<T, "key">               the page's parameter is written as T's keys, `{ a: string; ... }`
//   Channel<"key">                 a channel the page made (the page's ChannelRef)
//   PageCall<"params", "args">     where the page function takes its values in another shape
//                                  than it sends them: its parameters and the object it sends,
//                                  as TypeScript (the other parameters still read the call)
//
// The row's reply is a C++ type R too: the handler answers Typed<R> (reply(result) of a
// core::Result<R>, or a rejection), and the page's reply type is R's. Json<"Type"> stands for a
// reply the handler writes as JSON itself, which the page calls Type.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/app/command_table.hpp"
#include "ostrel/app/shell_api.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/core/record.hpp"

namespace ostrel::desktop::command {

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N]{};
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT(google-explicit-constructor)
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr bool empty() const { return N == 1; }
};

using ChannelPtr = std::shared_ptr<app::Channel>;

enum class Shape : std::uint8_t { Plain, Spread, Inline, Channel };

template <class T, Text Key, Text PageType = "", Text PageDefault = "", auto ReadWith = nullptr,
          Shape Form = Shape::Plain>
struct Param {
  using Type = T;
  static constexpr std::string_view key = Key.view();
  static constexpr std::string_view page_type = PageType.view();
  static constexpr std::string_view page_default = PageDefault.view();
  static constexpr auto read_with = ReadWith;
  static constexpr Shape shape = Form;
};

template <class T, Text Key, Text PageType = "", Text PageDefault = "", auto ReadWith = nullptr>
using Arg = Param<T, Key, PageType, PageDefault, ReadWith>;
template <class T, Text Key>
using Spread = Param<T, Key, "", "", nullptr, Shape::Spread>;
template <class T, Text Key>
using Inline = Param<T, Key, "", "", nullptr, Shape::Inline>;
template <Text Key>
using Channel = Param<ChannelPtr, Key, "ChannelRef", "", nullptr, Shape::Channel>;

template <Text Params, Text Args>
struct PageCall {
  static constexpr std::string_view params = Params.view();
  static constexpr std::string_view args = Args.view();
};

template <class P>
inline constexpr bool is_page_call_v = false;
template <Text P, Text A>
inline constexpr bool is_page_call_v<PageCall<P, A>> = true;

// The arguments of one command, and the handler they give: Typed<R>(call, the arguments' values).
template <class... P>
struct Args;
template <class R>
class Typed;

namespace detail {
template <class R, class Done, class... P>
struct HandlerType;
template <class R, class... Done>
struct HandlerType<R, void(Done...)> {
  using type = Typed<R>(const app::CommandCall&, Done...);
};
template <class R, class... Done, class First, class... Rest>
struct HandlerType<R, void(Done...), First, Rest...> : HandlerType<R, void(Done..., typename First::Type), Rest...> {};
template <class R, class... Done, Text P, Text A, class... Rest>
struct HandlerType<R, void(Done...), PageCall<P, A>, Rest...> : HandlerType<R, void(Done...), Rest...> {};

// The row's PageCall, or void.
template <class... P>
struct PageCallOf {
  using type = void;
};
template <class First, class... Rest>
struct PageCallOf<First, Rest...>
    : std::conditional_t<is_page_call_v<First>, std::type_identity<First>, PageCallOf<Rest...>> {};
}  // namespace detail

template <class... P>
struct Args {
  template <class R>
  using Handler = typename detail::HandlerType<R, void(), P...>::type;
};

// The declaration of a handler of these arguments and this reply: `HandlerOf<Args<...>, R> name;`.
template <class A, class R>
using HandlerOf = typename A::template Handler<R>;

// ---------------------------------------------------------------- the reply

// A reply the handler writes as JSON itself; the page's type of it is `Page`.
template <Text Page>
struct Json {
  static constexpr std::string_view page = Page.view();
};

template <class R>
inline constexpr bool is_json_v = false;
template <Text P>
inline constexpr bool is_json_v<Json<P>> = true;

// What a handler answers for a row whose reply is R: only a reply of R itself (reply() of a
// core::Result<R>) or a rejection, so a handler answering another type does not build. A
// Json<...> row takes any JSON.
template <class R>
class Typed {
 public:
  // reply()'s form: the JSON of a result of type R.
  static Typed of(app::Reply reply) { return Typed(std::in_place, std::move(reply)); }
  Typed(std::unexpected<core::json::Value> rejection) : reply_(std::move(rejection)) {}  // NOLINT
  // A Json row's reply, however it was made.
  template <class T>
  requires is_json_v<R> Typed(Typed<T>&& other) : reply_(std::move(other).take()) {}  // NOLINT
  Typed(app::Reply reply)  // NOLINT(google-explicit-constructor)
      requires is_json_v<R> : reply_(std::move(reply)) {}
  Typed(core::json::Value value)  // NOLINT(google-explicit-constructor)
      requires is_json_v<R> : reply_(std::move(value)) {}

  app::Reply take() && { return std::move(reply_); }
  operator app::Reply() && { return std::move(reply_); }  // NOLINT(google-explicit-constructor)

 private:
  Typed(std::in_place_t, app::Reply reply) : reply_(std::move(reply)) {}
  app::Reply reply_;
};

// ---------------------------------------------------------------- reading the call

// The channel a `{"__channel": id}` argument names, or the argument error.
std::expected<ChannelPtr, core::json::Value> read_channel(const app::CommandCall& call, std::string_view key);

template <class P>
std::expected<typename P::Type, core::json::Value> read_param(const app::CommandCall& call) {
  using T = typename P::Type;
  if constexpr (P::shape == Shape::Channel) {
    return read_channel(call, P::key);
  } else if constexpr (P::read_with != nullptr) {
    const core::json::Value* v = call.args.find(P::key);
    if (v == nullptr) return app::detail::missing_argument(call, P::key);
    T out{};
    if (auto r = P::read_with(*v, out); !r) return app::detail::bad_argument(call, P::key, r.error());
    return out;
  } else {
    return app::arg<T>(call, P::key);
  }
}

namespace detail {
template <class Fn>
app::Reply read_then_call(const app::CommandCall&, Fn&& fn) {
  return fn();
}
template <class First, class... Rest, class Fn>
app::Reply read_then_call(const app::CommandCall& call, Fn&& fn) {
  if constexpr (is_page_call_v<First>) {
    return read_then_call<Rest...>(call, std::forward<Fn>(fn));
  } else {
    auto value = read_param<First>(call);
    if (!value) return std::unexpected(std::move(value).error());
    return read_then_call<Rest...>(
        call, [&](auto&&... rest) { return fn(std::move(*value), std::forward<decltype(rest)>(rest)...); });
  }
}
template <auto Fn, class A>
struct Call;
template <auto Fn, class... P>
struct Call<Fn, Args<P...>> {
  static app::Reply run(const app::CommandCall& call) {
    // Read in the row's order: the first argument that does not read is the answer.
    return read_then_call<P...>(call,
                                [&](auto&&... values) -> app::Reply { return Fn(call, std::move(values)...).take(); });
  }
};
}  // namespace detail

// The table's handler of a command: reads each argument, then calls the command's handler.
template <auto Fn, class A>
app::Reply call(const app::CommandCall& call) {
  return detail::Call<Fn, A>::run(call);
}

// ---------------------------------------------------------------- the page's function

template <class T>
std::string page_type() {
  if constexpr (std::is_same_v<T, ChannelPtr>) {
    return "ChannelRef";
  } else {
    return core::record::detail::page_type_of<T>();
  }
}

namespace detail {
// Appends `key: type` (or `key?: type`) to a parameter list.
inline void add_page_param(std::string& out, std::string_view key, bool optional_key, std::string_view type,
                           std::string_view fallback = {}) {
  if (!out.empty()) out += ", ";
  out += key;
  out += optional_key ? "?: " : ": ";
  out += type;
  if (!fallback.empty()) {
    out += " = ";
    out += fallback;
  }
}
template <class P>
void add_page_params(std::string& out, bool defaulted) {
  if constexpr (!is_page_call_v<P>) {
    using T = typename P::Type;
    if (defaulted != !P::page_default.empty()) return;
    if constexpr (P::shape == Shape::Spread) {
      static constexpr auto d = core::record::description_of<T>();
      core::record::detail::for_each_page_field<T>([&](const auto& f, const std::string& type) {
        add_page_param(out, f.key, core::record::detail::page_key_optional(d, f), type);
      });
    } else if constexpr (P::shape == Shape::Inline) {
      add_page_param(out, P::key, false, core::record::detail::page_inline_type<T>());
    } else if constexpr (!P::page_type.empty()) {
      add_page_param(out, P::key, false, P::page_type, P::page_default);
    } else {
      add_page_param(out, P::key, false, page_type<T>(), P::page_default);
    }
  }
}
template <class P>
void add_page_arg(std::string& out) {
  if constexpr (!is_page_call_v<P>) {
    out += out.empty() ? "{ " : ", ";
    out += P::key;
    if constexpr (P::shape == Shape::Spread) {
      std::string inner;
      core::record::detail::for_each_page_field<typename P::Type>([&](const auto& f, const std::string&) {
        inner += inner.empty() ? "{ " : ", ";
        inner += f.key;
      });
      out += ": ";
      out += inner.empty() ? "{}" : inner + " }";
    }
  }
}
template <class A>
struct Page;
template <class... P>
struct Page<Args<P...>> {
  using Custom = typename PageCallOf<P...>::type;
  static std::string params() {
    if constexpr (!std::is_void_v<Custom>) {
      return std::string(Custom::params);
    } else {
      std::string out;
      (add_page_params<P>(out, false), ...);
      (add_page_params<P>(out, true), ...);
      return out;
    }
  }
  static std::string args() {
    if constexpr (!std::is_void_v<Custom>) {
      return std::string(Custom::args);
    } else {
      std::string out;
      (add_page_arg<P>(out), ...);
      return out.empty() ? out : out + " }";
    }
  }
};
}  // namespace detail

// The page's type of the reply R.
template <class R>
std::string page_reply() {
  if constexpr (std::is_void_v<R>) {
    return "null";
  } else if constexpr (is_json_v<R>) {
    return std::string(R::page);
  } else {
    return page_type<R>();
  }
}

// The page function's parameters, as TypeScript: `workspaceId: string, limit: number | null = null`.
template <class A>
std::string page_params() {
  return detail::Page<A>::params();
}
// The object the page function sends, as TypeScript: `{ workspaceId, limit }`; empty for none.
template <class A>
std::string page_args() {
  return detail::Page<A>::args();
}

}  // namespace ostrel::desktop::command
