/*
 * Serves the embedded page files: a request path is resolved to a table entry, the entry is
 * decompressed, and its key gives the content type. Lookups go through a hash map that is filled
 * from the build-time table on first use and is only read afterwards.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <unordered_map>
#include <utility>

namespace ostrel::desktop {

namespace {

// The static's initialisation runs once even when several threads arrive together. The map is
// never freed, so it stays usable while other statics are destroyed. Its keys are views into the
// table's strings, and for a duplicate key emplace keeps the first entry.
const std::unordered_map<std::string_view, const EmbeddedAsset*>& index() {
  static const auto* const table = [] {
    auto* map = new std::unordered_map<std::string_view, const EmbeddedAsset*>();
    map->reserve(assets_data::kAssetCount);
    for (std::size_t i = 0; i < assets_data::kAssetCount; ++i) {
      map->emplace(assets_data::kAssets[i].key, &assets_data::kAssets[i]);
    }
    return map;
  }();
  return *table;
}

}  // namespace

const EmbeddedAsset* find_asset(std::string_view key) {
  const auto& map = index();
  auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

const EmbeddedAsset* resolve_asset(std::string_view request_path) {
  std::string path(request_path.empty() ? std::string_view("index.html") : request_path);
  if (path.front() == '/') path.erase(0, 1);
  // "assets/a.js" and "/assets/a.js" both become "/assets/a.js", and "/" becomes an empty path and
  // then "/" again.
  std::string key = !path.empty() && path.front() == '/' ? path : "/" + path;
  if (const auto* a = find_asset(key)) return a;
  if (const auto* a = find_asset(key + ".html")) return a;
  // "/" + "" + "/index.html" would double the slash: "/" itself is the root folder.
  std::string folder = key.back() == '/' ? key + "index.html" : key + "/index.html";
  if (const auto* a = find_asset(folder)) return a;
  // An unknown path gets the index page, so null means that the table has no index.
  return find_asset("/index.html");
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = asset.size;
  // One extra byte of room shows a stream longer than the recorded size.
  if (asset.size == 0) out.resize(1);
  auto result =
      BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // decoded goes in as the buffer's capacity and comes back as the bytes written. A longer stream
  // does not fit and fails; a shorter one is caught by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  out.resize(decoded);
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = key.substr(dot);
  for (const auto& [e, type] : kTypes) {
    // Only the key's letters are lowered, so ".PNG" matches ".png" and the table must stay lower
    // case. Comparing sizes first keeps std::equal within ext.
    if (e.size() == ext.size() && std::equal(e.begin(), e.end(), ext.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
        })) {
      return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace ostrel::desktop
