// The page embedded in the program: a table, fixed at build time, of every file of the
// page's build folder as one Brotli stream each, and the lookup the window's URI scheme uses.
// Read-only after start; every function is callable from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::desktop {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html", "/assets/app-3f2a.js"
  std::string_view compressed;  // one Brotli stream
  std::size_t size;  // size of the file once decompressed
};

namespace assets_data {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace assets_data

// The entry of exactly this key, or null. Constant-time.
const EmbeddedAsset* find_asset(std::string_view key);

// The key a request path resolves to, trying in turn the path itself, the path with
// ".html", the path followed by "/index.html", then "/index.html". An empty path and "/"
// mean "index.html"; one leading "/" is dropped and the rest is taken as a key under "/".
// Null when none of them exists.
const EmbeddedAsset* resolve_asset(std::string_view request_path);

// The file decompressed, or nothing when the stream is damaged or its size differs from the
// recorded one. Decompresses on every call; nothing is cached.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type served for a key, chosen from its extension ("text/html; charset=utf-8",
// "text/javascript; charset=utf-8", "text/css; charset=utf-8", "image/svg+xml", ...);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view key);

}  // namespace ostrel::desktop
