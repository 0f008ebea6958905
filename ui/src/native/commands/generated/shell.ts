// Written by ostrel-command-wrappers from the command list
// (apps/desktop/commands/include/ostrel/desktop/command_list.def): edit the list, not this file.

import { invoke } from "../../index";
import type { ChannelRef } from "../../bridge";

export const windowShow = () =>
  invoke<null>("window:show");

export const windowMinimize = () =>
  invoke<null>("window:minimize");

export const windowToggleMaximize = () =>
  invoke<null>("window:toggle_maximize");

export const windowClose = () =>
  invoke<null>("window:close");

export const windowStartDragging = () =>
  invoke<null>("window:start_dragging");

export const windowIsMaximized = () =>
  invoke<boolean>("window:is_maximized");

/** Terminal output goes to this channel instead of the "ssh://terminal-data" event. */
export const sshRegisterTerminalChannel = (channel: ChannelRef) =>
  invoke<null>("ssh_register_terminal_channel", { channel });
