// The web process's part of the page link (page-extension/window_load.c) is built into the
// program; WebKit loads such parts only from a folder of files, so it is written at start
// into a folder of the user's alone.
#pragma once
#include <filesystem>
#include <span>
#include <string_view>

namespace ostrel::desktop {

// The name of the one file in the folder.
inline constexpr std::string_view kPageExtensionFile = "ostrel-page-extension.so";
// The message the extension sends to load a path of the page's scheme (a string parameter,
// the path), answered as a load of the scheme is; the extension is given it at start, with the
// page's scheme.
inline constexpr std::string_view kLoadMessage = "ostrel-load";

// Leaves `folder` (which exists and is private) holding `image` as kPageExtensionFile and
// nothing else: a file already there with other bytes is replaced through a new file renamed
// over it, any other entry removed (WebKit loads every library of the folder). False when
// that fails, or `image` is empty: then the folder must not be given to WebKit.
bool write_page_extension(const std::filesystem::path& folder, std::span<const unsigned char> image);

}  // namespace ostrel::desktop
