// The main window's size, position and maximised state, kept between runs in a JSON file of
// our own: {"main":{"width":W,"height":H,"x":X,"y":Y,"maximized":B}}. A missing, unreadable
// or damaged file gives the defaults; sizes below the minimum are raised to it.
#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::desktop {

struct WindowState {
  int width = 1280;
  int height = 820;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
};

inline constexpr int kMinWidth = 1040;
inline constexpr int kMinHeight = 680;

WindowState load_window_state(const std::filesystem::path& file);
// Written to a temporary file beside it, then renamed over it; mode 0600. False on failure.
bool save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace ostrel::desktop
