// The shell's parts that need no window: the embedded page's lookup (over the test page),
// URL decisions, the window-state file and the reply script with its wiping.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel_build_paths.hpp"
#include "shell/call_message.hpp"
#include "shell/helper_process.hpp"
#include "shell/links.hpp"
#include "shell/page_extension.hpp"
#include "shell/render_mode.hpp"
#include "shell/reply_script.hpp"
#include "shell/web_data.hpp"
#include "shell/window_state.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reply script is the bridge's message written as before, an object with sorted keys.
// Every file name the system may give crosses the helper's JSON answer and comes back byte for
// byte: UTF-8 as a string, anything else (a Latin-1 name) in a form JSON carries.
TEST(HelperAnswer, FileNamesComeBackByteForByteWhateverTheirEncoding) {
  for (const std::string& name :
       {std::string("/home/u/plain.json"), std::string("/home/u/caf\xc3\xa9.json"), std::string("/home/u/caf\xe9.json"),
        std::string("/tmp/\xff\xfe\x80"), std::string("/tmp/a\nb")}) {
    SCOPED_TRACE(name);
    core::json::Value paths = core::json::Value::array();
    paths.push_back(desktop::helper_name_value(name));
    const std::string line = core::json::to_string(paths);
    EXPECT_TRUE(core::text::is_valid_utf8(line)) << line;
    auto parsed = core::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(desktop::helper_name_of(parsed->as_array()[0]), name);
  }
  for (const char* other : {"7", "null", R"({"bytes":"not base64!"})", R"({"name":"x"})"}) {
    auto parsed = core::json::parse(other);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(desktop::helper_name_of(*parsed), std::nullopt) << other;
  }
}

TEST(ReplyScript, IsTheReplyMessageAsTheBridgeReadsIt) {
  const std::string controls = std::string("\x01\x1f\"\\\n", 5) + "é/\x7f";
  const core::json::Value values[] = {
      core::json::Value("pg-pass-1"),
      core::json::Value(controls + controls + controls),
      *core::json::parse(R"({"code":"VALIDATION_ERROR","message":"m","details":{"a":[1,2.50,null,true]}})"),
      core::json::Value(),
  };
  for (const auto& v : values) {
    for (const bool ok : {true, false}) {
      auto m = core::json::Value::object();
      m["kind"] = "reply";
      m["id"] = 1000000007LL;
      m["ok"] = ok;
      m[ok ? "value" : "error"] = v;
      EXPECT_EQ(reply_script(1000000007, ok, v),
                "try{window.__ostrelIpc(" + core::json::to_string(m) + ");}catch(e){console.error(e);}")
          << core::json::to_string(v);
    }
  }
}

// A long reply reaches the page as its JSON text in one quoted string given to JSON.parse: the
// string, read as a script reads it, is exactly the message's JSON text, whatever quotes,
// backslashes and line separators its values hold. A short one is left as it was.
TEST(ReplyScript, ALongReplyIsParsedFromItsJsonText) {
  auto value = core::json::Value::array();
  for (int i = 0; i < 8000; ++i) {
    auto item = core::json::Value::object();
    item["name"] = "it's \\ \"" + std::to_string(i) + "\" \xe2\x80\xa8 \x01 \xc3\xa9";
    item["n"] = static_cast<long long>(i);
    value.push_back(std::move(item));
  }
  const std::string plain = reply_script(5, true, value);
  ASSERT_GT(plain.size(), kParsedScriptAbove);
  const std::string open = "try{window.__ostrelIpc(";
  const std::string close = ");}catch(e){console.error(e);}";
  const std::string message = plain.substr(open.size(), plain.size() - open.size() - close.size());
  const std::string parsed = parsed_script(plain);
  ASSERT_TRUE(parsed.starts_with(open + "JSON.parse('")) << parsed.substr(0, 80);
  ASSERT_TRUE(parsed.ends_with("')" + close));
  const std::string_view quoted =
      std::string_view(parsed).substr(open.size() + 12, parsed.size() - open.size() - 12 - 2 - close.size());
  std::string read;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    ASSERT_NE(quoted[i], '\'') << "a quote left bare at " << i;
    if (quoted[i] == '\\') {
      ASSERT_LT(i + 1, quoted.size());
      ASSERT_TRUE(quoted[i + 1] == '\\' || quoted[i + 1] == '\'') << "an escape the text did not hold at " << i;
      ++i;
    }
    ASSERT_GE(static_cast<unsigned char>(quoted[i]), 0x20) << "a control character in the string at " << i;
    read += quoted[i];
  }
  EXPECT_EQ(read, message);

  const std::string short_reply = reply_script(6, true, core::json::Value("it's"));
  EXPECT_EQ(parsed_script(short_reply), short_reply);
}

// Text that is not UTF-8 (a database cell, a remote file name, terminal output) reaches the
// page with U+FFFD for each ill-formed part, in strings and keys, replies and messages alike:
// WebKit runs no script it cannot decode, and with it went every reply joined to it.
TEST(ReplyScript, TextThatIsNotUtf8ArrivesMended) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string raw;
    std::string mended;
  } cases[] = {
      {"caf\xe9 \xff\xfe", "caf" + fffd + " " + fffd + fffd},  // CAST(x'636166e920fffe' AS TEXT)
      {"\xe2\x82", fffd},  // a character cut short: one replacement
      {"\xed\xa0\x80", fffd + fffd + fffd},  // an encoded surrogate
      {"\xc0\xaf", fffd + fffd},  // an overlong form
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    auto value = core::json::Value::object();
    value["rows"].push_back(core::json::Value(c.raw));
    value["columns"][c.raw] = 1;
    value["nested"]["list"].push_back(core::json::Value::array());
    value["nested"]["list"].as_array()[0].push_back(c.raw);
    auto want = core::json::Value::object();
    want["rows"].push_back(core::json::Value(c.mended));
    want["columns"][c.mended] = 1;
    want["nested"]["list"].push_back(core::json::Value::array());
    want["nested"]["list"].as_array()[0].push_back(c.mended);
    EXPECT_EQ(is_valid_utf8_value(value), c.raw == c.mended);

    const std::string script = reply_script(3, true, value);
    EXPECT_TRUE(core::text::is_valid_utf8(script)) << script;
    EXPECT_EQ(script, reply_script(3, true, want));
    auto message = core::json::Value::object();
    message["kind"] = "channel";
    message["message"] = value;
    auto wanted = message;
    wanted["message"] = want;
    EXPECT_EQ(message_script(message), message_script(wanted));
    EXPECT_TRUE(core::text::is_valid_utf8(message_script(message)));

    mend_utf8(value);
    EXPECT_EQ(value, want);
  }
  // Two keys that differ only in their bad bytes become one, in an ordered object too.
  auto ordered = core::json::Value::ordered_object();
  ordered["z"] = 0;
  ordered["a\xff"] = 1;
  ordered["a\xfe"] = 2;
  mend_utf8(ordered);
  EXPECT_EQ(core::json::to_string(ordered), "{\"z\":0,\"a" + fffd + "\":2}");
}

// What the reply held and the script that carried it are zeros before the memory goes back;
// short texts (held in place) and long ones (on the heap) alike, inside arrays and objects.
TEST(ReplyScript, WipingLeavesNoByteOfTheSecret) {
  const std::string long_secret(200, 's');
  auto value = *core::json::parse(R"({"short":"pw-7","list":[")" + long_secret + R"(",{"deep":"x1"}],"n":5})");
  std::vector<std::pair<const char*, std::size_t>> buffers;
  const auto keep = [&](core::json::Value& v) { buffers.emplace_back(v.as_string().data(), v.as_string().capacity()); };
  keep(*value.find("short"));
  keep(value.find("list")->as_array()[0]);
  keep(*value.find("list")->as_array()[1].find("deep"));
  std::string script = reply_script(7, true, value);
  ASSERT_NE(script.find(long_secret), std::string::npos);
  buffers.emplace_back(script.data(), script.capacity());

  wipe_strings(value);
  wipe_text(script);
  for (const auto& [data, size] : buffers) {
    EXPECT_EQ(std::string_view(data, size), std::string(size, '\0'));
  }
  EXPECT_EQ(core::json::to_string(value), R"({"list":["",{"deep":""}],"n":5,"short":""})");
  EXPECT_TRUE(script.empty());
  EXPECT_TRUE(reply_carries_secret("connection_secret_reveal"));
  EXPECT_FALSE(reply_carries_secret("credential_inspect"));
}

// Every command of the golden list (commands/tests/golden/commands.txt) has its reply wiped
// exactly when the list says its reply carries a secret.
TEST(ReplyScript, SecretRepliesAreTheListedOnes) {
  std::ifstream in(OSTREL_COMMAND_GOLDEN);
  ASSERT_TRUE(in) << OSTREL_COMMAND_GOLDEN;
  std::string expected;
  std::string actual;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0; fields.size() < 4;) {
      const auto tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(fields.size(), 4u) << line;
    expected += fields[0] + ' ' + fields[3] + '\n';
    actual += fields[0] + (reply_carries_secret(fields[0]) ? " secret\n" : " plain\n");
  }
  EXPECT_EQ(actual, expected);
}

// Long strings leave the value in document order, each with the keys and indexes that lead
// to it, and an empty string stays in its place; short strings, keys and other values stay.
TEST(ReplyParcels, LongStringsAreLiftedWithTheirPlaces) {
  struct Case {
    const char* value;
    const char* left;
    std::vector<std::pair<const char*, const char*>> parcels;  // path, text
  };
  const Case cases[] = {
      {R"({"body":"abcd","headers":[["k","abc"],["x","wxyz"]],"long-key":"ab","n":1,"ok":true})",
       R"({"body":"","headers":[["k","abc"],["x",""]],"long-key":"ab","n":1,"ok":true})",
       {{R"(["body"])", "abcd"}, {R"(["headers",1,1])", "wxyz"}}},
      {R"("abcdef")", R"("")", {{"[]", "abcdef"}}},
      {R"({"a":"abc","b":[null,2.50,"xy"]})", R"({"a":"abc","b":[null,2.50,"xy"]})", {}},
  };
  for (const auto& c : cases) {
    auto value = *core::json::parse(c.value);
    const auto lifted = lift_long_strings(value, 4);
    EXPECT_EQ(core::json::to_string(value), c.left) << c.value;
    ASSERT_EQ(lifted.size(), c.parcels.size()) << c.value;
    for (std::size_t i = 0; i < lifted.size(); ++i) {
      EXPECT_EQ(core::json::to_string(lifted[i].path), c.parcels[i].first) << c.value;
      EXPECT_EQ(lifted[i].text, c.parcels[i].second) << c.value;
    }
  }
}

// A reply with parcels is the same message with the member "parcels" in its key order.
TEST(ReplyParcels, TheScriptNamesEachParcel) {
  const auto value = *core::json::parse(R"({"body":"","status":200})");
  const auto parcels = *core::json::parse(R"([{"path":["body"],"token":"t-1"}])");
  EXPECT_EQ(reply_script(9, true, value, &parcels),
            R"(try{window.__ostrelIpc({"id":9,"kind":"reply","ok":true,"parcels":[{"path":["body"],"token":"t-1"}],)"
            R"("value":{"body":"","status":200}});}catch(e){console.error(e);})");
  EXPECT_EQ(reply_script(9, true, value, nullptr), reply_script(9, true, value));
}

// A parcel is served once under a token nobody can guess from another; a new page drops the rest.
TEST(ReplyParcels, TheShelfHandsEachParcelOutOnce) {
  ParcelShelf shelf;
  const std::string big(200000, 'b');
  const auto first = shelf.put(big);
  const auto second = shelf.put("second");
  EXPECT_NE(first, second);
  EXPECT_GE(first.size(), 32U);
  EXPECT_EQ(shelf.take(first), big);
  EXPECT_EQ(shelf.take(first), std::nullopt);
  EXPECT_EQ(shelf.take(""), std::nullopt);
  EXPECT_EQ(shelf.size(), 1U);
  shelf.clear();
  EXPECT_EQ(shelf.take(second), std::nullopt);
}

// A parcel taken in pieces: each offset answers the bytes from there, at most a piece's worth;
// once every byte went out, the parcel and its room are gone. An offset past the end, or a
// token not on the shelf, gets nothing.
TEST(ReplyParcels, TheShelfHandsAParcelOutInPieces) {
  ParcelShelf shelf;
  std::string text;
  for (int i = 0; i < 2500; ++i) text += static_cast<char>('a' + i % 26);
  const auto token = shelf.put(text);
  EXPECT_EQ(shelf.take_piece(token, 2501, 1000), std::nullopt);
  EXPECT_EQ(shelf.take_piece("other", 0, 1000), std::nullopt);
  std::string gathered;
  for (std::size_t at = 0; at < text.size(); at += 1000) {
    EXPECT_EQ(shelf.size(), 1U) << at;
    auto piece = shelf.take_piece(token, at, 1000);
    ASSERT_TRUE(piece) << at;
    EXPECT_EQ(piece->size(), std::min<std::size_t>(1000, text.size() - at));
    gathered += *piece;
  }
  EXPECT_EQ(gathered, text);
  EXPECT_EQ(shelf.size(), 0U);
  EXPECT_EQ(shelf.bytes(), 0U);
  EXPECT_EQ(shelf.take_piece(token, 0, 1000), std::nullopt);
  EXPECT_EQ(shelf.take(token), std::nullopt);
}

// Pieces asked for again, out of order or overlapping: each byte counts once, so the parcel
// stays until the last byte not yet served goes out, and only then. Each case: the offsets
// fetched (1000 bytes each) of a 2500-byte parcel, and the index of the fetch after which it
// is gone.
TEST(ReplyParcels, AParcelIsUsedUpByItsRangesNotByTheBytesServed) {
  struct Case {
    std::vector<std::size_t> offsets;
    std::size_t gone_after;
  };
  const std::vector<Case> cases = {
      {{0, 1000, 2000}, 2},
      {{0, 0, 0, 1000, 1000, 2000}, 5},
      {{2000, 1000, 2000, 1000, 0}, 4},
      {{0, 500, 1000, 1200, 2000}, 4},
      {{1500, 600, 2400, 0}, 3},
      {{0, 2500, 2499, 1000, 1001, 2000}, 5},
      {{2000, 1200, 0, 1100, 1000}, 4},
  };
  std::string text;
  for (int i = 0; i < 2500; ++i) text += static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offsets));
    ParcelShelf shelf;
    const auto token = shelf.put(text);
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const std::size_t at = c.offsets[i];
      auto piece = shelf.take_piece(token, at, 1000);
      ASSERT_TRUE(piece) << "fetch " << i;
      EXPECT_EQ(*piece, text.substr(at, 1000)) << "fetch " << i;
      EXPECT_EQ(shelf.size(), i < c.gone_after ? 1U : 0U) << "after fetch " << i;
    }
    EXPECT_EQ(shelf.bytes(), 0U);
  }
}

// A parcel the page neither fetches nor drops is forgotten once its time is up, on the next put
// or the shelf's own sweep; a younger one stays.
TEST(ReplyParcels, TheShelfForgetsWhatNobodyFetchedInTime) {
  ParcelShelf shelf;
  const auto start = ParcelShelf::Clock::now();
  const auto old = shelf.put(std::string(200000, 'o'), start);
  const auto young = shelf.put("young", start + kParcelLifetime / 2);
  shelf.forget_expired(start + kParcelLifetime - std::chrono::seconds(1));
  EXPECT_EQ(shelf.size(), 2U);
  shelf.forget_expired(start + kParcelLifetime);
  EXPECT_EQ(shelf.take(old), std::nullopt);
  EXPECT_EQ(shelf.size(), 1U);
  const auto later = shelf.put("later", start + kParcelLifetime * 2);
  EXPECT_EQ(shelf.take(young), std::nullopt);
  EXPECT_EQ(shelf.take(later), "later");
}

// The shelf holds no more than its bound: unfetched parcels beyond it go oldest first, a
// fetched one gives its room back, and the newest always has its place.
TEST(ReplyParcels, TheShelfHoldsNoMoreThanItsBound) {
  ParcelShelf shelf(1000);
  std::vector<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    tokens.push_back(shelf.put(std::string(300, static_cast<char>('a' + i % 26))));
    EXPECT_LE(shelf.bytes(), 1000U) << i;
  }
  EXPECT_EQ(shelf.size(), 3U);
  EXPECT_EQ(shelf.take(tokens[196]), std::nullopt);
  EXPECT_EQ(shelf.take(tokens[199]), std::string(300, static_cast<char>('a' + 199 % 26)));
  EXPECT_EQ(shelf.bytes(), 600U);
  const auto small = shelf.put(std::string(400, 's'));
  EXPECT_EQ(shelf.size(), 3U);  // 600 + 400 fits
  const auto large = shelf.put(std::string(700, 'l'));
  EXPECT_EQ(shelf.take(tokens[197]), std::nullopt);
  EXPECT_EQ(shelf.take(tokens[198]), std::nullopt);
  EXPECT_EQ(shelf.take(small), std::nullopt);
  EXPECT_EQ(shelf.take(large)->size(), 700U);
  EXPECT_EQ(shelf.bytes(), 0U);
}

// A reply whose long strings pass the shelf's bound travels whole: they go back in place.
TEST(ReplyParcels, LiftedStringsGoBackInPlace) {
  auto value = *core::json::parse(R"({"a":["xxxxxxxx",{"b":"yyyyyyyy"}],"c":"zzzzzzzz","d":"n"})");
  const std::string before = core::json::to_string(value);
  auto lifted = lift_long_strings(value, 8);
  ASSERT_EQ(lifted.size(), 3U);
  EXPECT_NE(core::json::to_string(value), before);
  restore_long_strings(value, lifted);
  EXPECT_EQ(core::json::to_string(value), before);
}

// Every message that carries an id gets an answer: half a surrogate pair reads as U+FFFD, and
// a message that does not read keeps its id and command for the rejection.
TEST(CallMessage, EveryMessageWithAnIdIsAnswerable) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
    std::string cmd;
    std::string args;  // compact, when the message reads
    std::string error;  // empty: it reads
  } cases[] = {
      {R"({"id":7,"cmd":"workspace_create","args":{"name":"\ud83d\ude00 \ud83d x \udc00\ud800","\\ud800":"\udfff"}})",
       7, "workspace_create",
       "{\"\\\\ud800\":\"\xef\xbf\xbd\",\"name\":\"\xf0\x9f\x98\x80 \xef\xbf\xbd x \xef\xbf\xbd\xef\xbf\xbd\"}", ""},
      {R"({"id":8,"cmd":"workspace_list"})", 8, "workspace_list", "{}", ""},
      {R"({"id":9,"cmd":"workspace_list","args":null})", 9, "workspace_list", "{}", ""},
      {R"({"id":10,"cmd":"x","args":{"a":)" + deep + "}}", 10, "x", "",
       "invalid args `args` for command `x`: recursion limit exceeded at line 1 column 157"},
      // The order of the members, white space and strings with brackets do not matter.
      {R"( { "args" : {"s":"}]\"{","a":)" + deep + R"(} , "cmd" : "y" , "id" : 11 } )", 11, "y", "",
       "invalid args `args` for command `y`: recursion limit exceeded at line 1 column 155"},
      {R"({"id":12,"cmd":"z","args":{"a":1,}})", 12, "z", "",
       "invalid args `args` for command `z`: trailing comma at line 1 column 34"},
      {R"({"id":13,"args":{"a":)" + deep + "}}", 13, "", "",
       "invalid call: recursion limit exceeded at line 1 column 147"},
      {R"({"id":14,"cmd":"","args":{}})", 14, "", "", "invalid call: `cmd` must be a non-empty string"},
      {R"({"id":15,"cmd":"w","args":[1]})", 15, "w", "", "invalid call: `args` must be an object"},
      {R"({"id":-3,"cmd":"w"})", -3, "w", "{}", ""},
      // Without an integer id there is no one to answer.
      {R"({"id":"16","cmd":"w"})", std::nullopt, "w", "{}", ""},
      {R"({"id":1.5,"cmd":"w","args":)" + deep + "}", std::nullopt, "w", "",
       "invalid args `args` for command `w`: recursion limit exceeded at line 1 column 154"},
      {"not json", std::nullopt, "", "", "invalid call: expected ident at line 1 column 2"},
      {R"({"id":17,"cmd":"w","args":{"a":"unterminated)", 17, "w", "",
       "invalid args `args` for command `w`: EOF while parsing a string at line 1 column 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto call = read_call_message(c.text);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.error, c.error);
    if (c.error.empty() || !c.cmd.empty()) EXPECT_EQ(call.cmd, c.cmd);
    if (c.error.empty()) EXPECT_EQ(core::json::to_string(call.args), c.args);
  }
}

TEST(EmbeddedPage, RequestPathsResolveThroughTheFourFallbacks) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/page.js", "/assets/page.js"},
      {"//assets/page.js", "/assets/page.js"},  // one leading "/" dropped, the rest absolute
      {"/about", "/about.html"},  // path + ".html"
      {"/docs", "/docs/index.html"},  // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/settings/accounts", "/index.html"},  // a route of the page
      {"/assets/", "/index.html"},
      {"/assets/missing.js", "/index.html"},
      {"/ASSETS/page.js", "/index.html"},  // keys are case-sensitive
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* asset = resolve_asset(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
}

TEST(EmbeddedPage, EveryFileDecompressesToTheBuildOutput) {
  const fs::path dist = OSTREL_FIXTURE_PAGE_DIR;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    const auto* asset = find_asset(key);
    ASSERT_NE(asset, nullptr) << key;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, read_file(entry.path())) << key;
  }
  EXPECT_EQ(files, assets_data::kAssetCount);
}

TEST(EmbeddedPage, DamagedOrMisSizedStreamsGiveNothing) {
  const auto* index = find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  std::string cut(index->compressed.substr(0, index->compressed.size() / 2));
  EXPECT_FALSE(decompress_asset({index->key, cut, index->size}));
  EXPECT_FALSE(decompress_asset({index->key, index->compressed, index->size - 1}));
  EXPECT_FALSE(decompress_asset({index->key, index->compressed, index->size + 1}));
  EXPECT_FALSE(decompress_asset({index->key, "not brotli at all", 12}));
}

TEST(EmbeddedPage, ContentTypesFollowTheExtension) {
  struct Case {
    const char* key;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/a.JS", "text/javascript; charset=utf-8"},
      {"/assets/a.css", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/assets/dot.png", "image/png"},
      {"/a.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

TEST(Links, DeepLinksAreTheOstrelUrlsOfACommandLine) {
  EXPECT_EQ(deep_links_in({"--flag", "ostrel://auth/callback?code=1", "https://x", "OSTREL:open", "ostrel",
                           "ostrel-app://localhost/", "/path/ostrel:x"}),
            (std::vector<std::string>{"ostrel://auth/callback?code=1", "OSTREL:open"}));
}

// Every combination of the facts: a person's compositing variable wins; otherwise the page is
// drawn without compositing unless a render node opens and Mesa is not told to use software.
TEST(RenderMode, FollowsWhatTheMachineHas) {
  for (const bool person : {false, true}) {
    for (const bool software : {false, true}) {
      for (const bool node : {false, true}) {
        const RenderFacts facts{
            .compositing_set_by_person = person, .software_gl_asked = software, .render_node_opens = node};
        const RenderMode expected =
            person || (node && !software) ? RenderMode::webkit_default : RenderMode::no_compositing;
        EXPECT_EQ(choose_render_mode(facts), expected)
            << "person " << person << " software " << software << " node " << node;
      }
    }
  }
}

// The DRI folder's renderD* files count once one of them opens; cards, folders named like a
// node and a missing folder do not.
TEST(RenderMode, ARenderNodeCountsOnlyWhenItOpens) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-dri-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  EXPECT_FALSE(a_render_node_opens(dir));
  fs::create_directories(dir);
  EXPECT_FALSE(a_render_node_opens(dir));
  std::ofstream(dir / "card0") << "";
  fs::create_directories(dir / "renderD128");  // a folder does not open for writing
  EXPECT_FALSE(a_render_node_opens(dir));
  std::ofstream(dir / "renderD129") << "";
  EXPECT_TRUE(a_render_node_opens(dir));
  fs::remove_all(dir);
}

// The environment's variables reach the facts as WebKit and Mesa read them.
TEST(RenderMode, TheEnvironmentGivesTheFacts) {
  struct Case {
    const char* name;
    const char* value;
    bool person;
    bool software;
  };
  const Case cases[] = {
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1", true, false}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "0", true, false},
      {"WEBKIT_FORCE_COMPOSITING_MODE", "1", true, false},   {"LIBGL_ALWAYS_SOFTWARE", "1", false, true},
      {"LIBGL_ALWAYS_SOFTWARE", "TRUE", false, true},        {"LIBGL_ALWAYS_SOFTWARE", "y", false, true},
      {"LIBGL_ALWAYS_SOFTWARE", "0", false, false},          {"LIBGL_ALWAYS_SOFTWARE", "", false, false},
  };
  const char* names[] = {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE", "LIBGL_ALWAYS_SOFTWARE"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  const RenderFacts none = this_machines_render_facts();
  EXPECT_FALSE(none.compositing_set_by_person);
  EXPECT_FALSE(none.software_gl_asked);
  EXPECT_EQ(none.render_node_opens, a_render_node_opens("/dev/dri"));
  for (const Case& c : cases) {
    ::setenv(c.name, c.value, 1);
    const RenderFacts facts = this_machines_render_facts();
    EXPECT_EQ(facts.compositing_set_by_person, c.person) << c.name << "=" << c.value;
    EXPECT_EQ(facts.software_gl_asked, c.software) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
}

class WindowStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-window-state-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  fs::path dir_, file_;
};

TEST_F(WindowStateFile, SavedStateComesBack) {
  WindowState s{1500, 900, 40, -20, true};
  ASSERT_TRUE(save_window_state(file_, s));
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto back = load_window_state(file_);
  EXPECT_EQ(back.width, 1500);
  EXPECT_EQ(back.height, 900);
  EXPECT_EQ(back.x, 40);
  EXPECT_EQ(back.y, -20);
  EXPECT_TRUE(back.maximized);
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(WindowStateFile, MissingDamagedOrOddFilesGiveSafeValues) {
  auto defaults = load_window_state(file_);
  EXPECT_EQ(defaults.width, 1280);
  EXPECT_EQ(defaults.height, 820);
  EXPECT_FALSE(defaults.x.has_value());
  struct Case {
    const char* text;
    int width, height;
  } cases[] = {
      {"{not json", 1280, 820},
      {"[]", 1280, 820},
      {R"({"main":{"width":10,"height":10}})", kMinWidth, kMinHeight},
      {R"({"main":{"width":-5,"height":"900"}})", 1280, 820},
      {R"({"main":{"width":99999999,"height":1e400}})", 1280, 820},
      {R"({"main":{"width":1600,"height":1000,"maximized":"yes"}})", 1600, 1000},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = load_window_state(file_);
    EXPECT_EQ(s.width, c.width) << c.text;
    EXPECT_EQ(s.height, c.height) << c.text;
    EXPECT_FALSE(s.maximized) << c.text;
  }
  // A FIFO that nothing writes to: the window opens at its usual size instead of waiting.
  fs::remove(file_);
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  EXPECT_EQ(load_window_state(file_).width, 1280);
}

TEST_F(WindowStateFile, AFailedSaveLeavesNoTemporaryFile) {
  EXPECT_FALSE(save_window_state(dir_ / "missing-folder" / "state.json", WindowState{}));
  EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// A web data folder left by an earlier run, open to others, comes out private; a link in it
// is removed or replaced by the folder, and what it points at is left alone.
TEST_F(WindowStateFile, WebDataFolderOfAnEarlierRunIsMadePrivate) {
  const fs::path root = dir_ / "webkit";
  fs::create_directories(root / "data" / "storage" / "origin");
  for (const auto& d : {root, root / "data", root / "data" / "storage", root / "data" / "storage" / "origin"}) {
    fs::permissions(d, static_cast<fs::perms>(0755), fs::perm_options::replace);
  }
  make_file(root / "data" / "storage" / "origin" / "localstorage.sqlite3", 0644);
  make_file(root / "data" / "storage" / "salt", 0600);
  make_file(root / "data" / "run", 0750);
  make_file(dir_ / "outside", 0644);
  fs::create_symlink(dir_ / "outside", root / "data" / "link");
  // A link planted where WebKit keeps the page's storage, to a folder open to others.
  fs::create_directories(dir_ / "elsewhere");
  fs::permissions(dir_ / "elsewhere", static_cast<fs::perms>(0755), fs::perm_options::replace);
  fs::create_directory_symlink(dir_ / "elsewhere", root / "data" / "storage" / "localstorage");
  fs::create_directory_symlink(dir_ / "elsewhere", root / "cache");

  ASSERT_TRUE(make_web_data_private(root, {"data", "cache"}));
  EXPECT_FALSE(fs::is_symlink(root / "data" / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "data" / "storage" / "localstorage")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "cache")));
  EXPECT_EQ(mode_of(dir_ / "elsewhere"), 0755u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "cache"), 0700u);
  EXPECT_EQ(mode_of(root / "data"), 0700u);
  EXPECT_EQ(mode_of(root / "data" / "storage" / "origin"), 0700u);
  EXPECT_EQ(mode_of(root / "data" / "storage" / "origin" / "localstorage.sqlite3"), 0600u);
  EXPECT_EQ(mode_of(root / "data" / "storage" / "salt"), 0600u);
  EXPECT_EQ(mode_of(root / "data" / "run"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "outside"), 0644u);

  // A fresh folder, parents included, is private from the start.
  const fs::path fresh = dir_ / "new" / "webkit";
  ASSERT_TRUE(make_web_data_private(fresh, {"data", "cache"}));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(fresh / "data"), 0700u);
  // A file where the folder should be is no folder.
  make_file(dir_ / "plain", 0600);
  EXPECT_FALSE(make_web_data_private(dir_ / "plain", {"data"}));
  // The folder itself a link: replaced, its target untouched.
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked-webkit");
  ASSERT_TRUE(make_web_data_private(dir_ / "linked-webkit", {"data"}));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "linked-webkit" / "data")));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "data"));
}

// What the page's storage deleted is gone from every file of the web data folder once it is
// scrubbed, also while another connection (WebKit's network process) keeps the file open with
// its log not yet copied in; what it still holds stays. A file that is not SQLite's, or is
// reached through a link, is left as it is, and a FIFO is not waited on.
TEST_F(WindowStateFile, WebStorageKeepsNothingItFreed) {
  const fs::path root = dir_ / "webkit" / "data";
  const fs::path file = root / "storage" / "salted" / "origin" / "LocalStorage" / "localstorage.sqlite3";
  fs::create_directories(file.parent_path());
  auto holder = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec_script(
      "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
      "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE PRIMARY KEY NOT NULL, value BLOB NOT NULL);"
      "INSERT INTO ItemTable VALUES ('kept', 'kept-draft-5d1c'), ('gone', 'freed-secret-' || hex(zeroblob(2000)));"
      "DELETE FROM ItemTable WHERE key = 'gone';"));
  std::ofstream(root / "notes.txt") << "freed-secret-in-a-text-file";
  fs::create_directories(dir_ / "outside");
  fs::copy_file(file, dir_ / "outside" / "other.sqlite3");
  fs::create_symlink(dir_ / "outside" / "other.sqlite3", root / "linked.sqlite3");
  const auto other_before = read_file(dir_ / "outside" / "other.sqlite3");
  // Nothing waits on a FIFO planted there.
  ASSERT_EQ(::mkfifo((root / "pipe.sqlite3").c_str(), 0600), 0);

  auto holding = [&](std::string_view text) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && !e.is_symlink() && read_file(e.path()).find(text) != std::string::npos) {
        found.push_back(fs::relative(e.path(), root).string());
      }
    }
    return found;
  };
  ASSERT_FALSE(holding("freed-secret-0000").empty()) << "the deleted row is not on disk to begin with";

  scrub_web_storage(root);
  EXPECT_EQ(holding("freed-secret-0000"), std::vector<std::string>{});
  EXPECT_EQ(holding("freed-secret-in-a-text-file"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read_file(dir_ / "outside" / "other.sqlite3"), other_before);
  auto kept = holder->query_one("SELECT value FROM ItemTable WHERE key = 'kept'");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->text(std::size_t{0}).value_or(""), "kept-draft-5d1c");
  EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);
}

// A file left as the last scrub left it is not rewritten at the next one (a start after a
// clean exit waits for no disk); one that changed since, in itself or only in its log while a
// connection holds it open, or whose note is gone or does not match, is scrubbed again.
TEST_F(WindowStateFile, WebStorageScrubbedAgainOnlyWhenItChanged) {
  const fs::path root = dir_ / "webkit" / "data";
  const fs::path file = root / "localstorage" / "page.localstorage";
  fs::create_directories(file.parent_path());
  auto exec = [&](const char* sql) {
    auto db = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec_script(sql)) << sql;
  };
  exec("PRAGMA journal_mode = WAL; CREATE TABLE ItemTable (key TEXT PRIMARY KEY, value BLOB);"
       "INSERT INTO ItemTable VALUES ('kept', 'kept-draft'), ('gone', 'first-secret-' || hex(zeroblob(2000)));"
       "DELETE FROM ItemTable WHERE key = 'gone';");
  // Whether a scrub rewrote the file: the modification time moves on, the clock's coarse tick
  // having passed since the last write.
  auto rewritten_by_scrub = [&] {
    const auto before = fs::last_write_time(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    scrub_web_storage(root);
    return fs::last_write_time(file) != before;
  };
  EXPECT_TRUE(rewritten_by_scrub()) << "never scrubbed";
  EXPECT_EQ(read_file(file).find("first-secret-0000"), std::string::npos);
  EXPECT_FALSE(rewritten_by_scrub()) << "unchanged since the last scrub";
  EXPECT_FALSE(rewritten_by_scrub()) << "unchanged again";

  // Written and freed again: scrubbed again.
  exec("INSERT INTO ItemTable VALUES ('gone', 'second-secret-' || hex(zeroblob(2000)));"
       "DELETE FROM ItemTable WHERE key = 'gone';");
  EXPECT_TRUE(rewritten_by_scrub()) << "changed in itself";
  EXPECT_EQ(read_file(file).find("second-secret-0000"), std::string::npos);

  // Changed only in its log, the file itself as it was, while a connection holds it open.
  {
    auto holder = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->exec_script("PRAGMA wal_autocheckpoint = 0;"
                                    "INSERT INTO ItemTable VALUES ('gone', 'third-secret-' || hex(zeroblob(2000)));"
                                    "DELETE FROM ItemTable WHERE key = 'gone';"));
    ASSERT_GT(fs::file_size(file.string() + "-wal"), 0u);
    scrub_web_storage(root);
    EXPECT_EQ(read_file(file).find("third-secret-0000"), std::string::npos);
    EXPECT_EQ(fs::file_size(file.string() + "-wal"), 0u);
  }
  EXPECT_FALSE(rewritten_by_scrub()) << "unchanged after the log was scrubbed";

  // The note lost, or not matching what the file holds: scrubbed.
  const fs::path note = root.string() + ".scrubbed";
  ASSERT_TRUE(fs::exists(note));
  EXPECT_EQ(mode_of(note), 0600u);
  fs::remove(note);
  EXPECT_TRUE(rewritten_by_scrub()) << "no note";
  const std::string written = read_file(note);
  ASSERT_NE(written.find(file.string()), std::string::npos) << written;
  std::ofstream(note, std::ios::trunc) << "1 2 " << file.string() << "\n";
  EXPECT_TRUE(rewritten_by_scrub()) << "a note of other bytes";

  auto kept = core::sqlite::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(kept);
  auto value = kept->query_one("SELECT value FROM ItemTable WHERE key = 'kept'");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((*value)->text(std::size_t{0}).value_or(""), "kept-draft");
}

// The extension folder ends holding the image as its one file, private, whatever an earlier
// run or another program left there; a file already holding the image is kept as it is.
TEST_F(WindowStateFile, PageExtensionFolderHoldsTheImageAlone) {
  const fs::path folder = dir_ / "extension";
  const fs::path target = folder / kPageExtensionFile;
  const std::vector<unsigned char> image = {0x7f, 'E', 'L', 'F', 0, 1, 2, 0xff};
  const std::string image_text(image.begin(), image.end());
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"an empty folder", [] {}},
      {"an older image", [&] { std::ofstream(target, std::ios::binary) << "older"; }},
      {"another library and a folder",
       [&] {
         std::ofstream(folder / "other.so") << "x";
         fs::create_directories(folder / "sub" / "deeper");
       }},
      {"a link in the image's place", [&] { fs::create_symlink(dir_ / "outside", target); }},
      {"a working file of a write cut short", [&] { std::ofstream(folder / ".ostrel-page-extension-abc123") << "x"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::remove(dir_ / "outside");
    std::ofstream(dir_ / "outside") << "outside";
    ASSERT_TRUE(make_web_data_private(folder, {}));
    c.leave();
    ASSERT_TRUE(write_page_extension(folder, image)) << c.what;
    EXPECT_FALSE(fs::is_symlink(target)) << c.what;
    EXPECT_EQ(read_file(target), image_text) << c.what;
    EXPECT_EQ(mode_of(target), 0600u) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.what;
    EXPECT_EQ(read_file(dir_ / "outside"), "outside") << c.what;
  }
  // The same image again: the file is not written again.
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_page_extension(folder, image));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Nothing to write, or nowhere to write it: the folder is not to be used.
  EXPECT_FALSE(write_page_extension(folder, {}));
  EXPECT_FALSE(write_page_extension(dir_ / "missing", image));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// The private mask holds for the thread that takes it and the threads it starts, not for
// the other threads, and ends with it.
TEST_F(WindowStateFile, PrivateFileMaskHoldsForItsThreadOnly) {
  const mode_t before = ::umask(022);
  std::promise<void> masked, other_written;
  std::thread holder([&] {
    {
      PrivateFileMask mask;
      EXPECT_TRUE(mask.active());
      std::ofstream(dir_ / "masked") << "x";
      fs::create_directory(dir_ / "masked-folder");
      std::thread([&] { std::ofstream(dir_ / "started") << "x"; }).join();
      masked.set_value();
      other_written.get_future().wait();
    }
    std::ofstream(dir_ / "after") << "x";
  });
  masked.get_future().wait();
  std::ofstream(dir_ / "other") << "x";
  other_written.set_value();
  holder.join();
  ::umask(before);
  EXPECT_EQ(mode_of(dir_ / "masked"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "masked-folder"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "started"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "other"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "after"), 0644u);
}

// Lifted for a while, the mask is the usual one for its thread and for a thread started
// meanwhile, which keeps it afterwards; the holder is private again, as are threads it starts
// later.
TEST_F(WindowStateFile, LiftedPrivateMaskStaysUsualForWhatStartedMeanwhile) {
  const mode_t before = ::umask(022);
  std::promise<void> lifted_over, late_written;
  std::thread holder([&] {
    PrivateFileMask mask;
    ASSERT_TRUE(mask.active());
    std::thread started_meanwhile;
    {
      PrivateFileMask::Lifted usual(mask);
      std::ofstream(dir_ / "lifted") << "x";
      started_meanwhile = std::thread([&, over = lifted_over.get_future().share()] {
        over.wait();
        std::ofstream(dir_ / "started-meanwhile") << "x";
        late_written.set_value();
      });
    }
    std::ofstream(dir_ / "private-again") << "x";
    std::thread([&] { std::ofstream(dir_ / "started-later") << "x"; }).join();
    lifted_over.set_value();
    late_written.get_future().wait();
    started_meanwhile.join();
  });
  holder.join();
  ::umask(before);
  EXPECT_EQ(mode_of(dir_ / "lifted"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "started-meanwhile"), 0644u);
  EXPECT_EQ(mode_of(dir_ / "private-again"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "started-later"), 0600u);
}

// Which of SIGTERM, SIGHUP and SIGINT a program started from the calling thread (by fork and
// exec, as WebKit starts its processes) has blocked, as its status in /proc reads them (""
// for none).
std::string end_signals_blocked_in_a_program() {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // Not through a shell, which may clear its mask.
    ::execlp("sed", "sed", "-n", "s/^SigBlk:[[:space:]]*//p", "/proc/self/status", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || text.empty()) return "no status";
  const unsigned long long mask = std::strtoull(text.c_str(), nullptr, 16);
  std::string blocked;
  if (mask & (1ull << (SIGTERM - 1))) blocked += "TERM ";
  if (mask & (1ull << (SIGHUP - 1))) blocked += "HUP ";
  if (mask & (1ull << (SIGINT - 1))) blocked += "INT";
  return blocked;
}

// Held, the end signals are blocked in the holding thread and the programs it starts, not in
// the other threads; lifted, a program started meanwhile has them as usual; released, the
// thread's mask is what it was.
TEST(HeldEndSignals, BlockTheHoldingThreadAndWhatItStartsOnly) {
  std::promise<void> held, other_checked;
  std::string while_held, while_lifted, held_again, after, other;
  std::thread holder([&] {
    {
      HeldEndSignals signals;
      ASSERT_TRUE(signals.active());
      while_held = end_signals_blocked_in_a_program();
      {
        HeldEndSignals::Lifted usual(signals);
        while_lifted = end_signals_blocked_in_a_program();
      }
      held_again = end_signals_blocked_in_a_program();
      held.set_value();
      other_checked.get_future().wait();
    }
    after = end_signals_blocked_in_a_program();
  });
  held.get_future().wait();
  other = end_signals_blocked_in_a_program();
  other_checked.set_value();
  holder.join();
  EXPECT_EQ(while_held, "TERM HUP INT");
  EXPECT_EQ(while_lifted, "");
  EXPECT_EQ(held_again, "TERM HUP INT");
  EXPECT_EQ(after, "");
  EXPECT_EQ(other, "");
}

}  // namespace
}  // namespace ostrel::desktop
