// The first-use telemetry notice, shown once over the frame until the person answers it. The
// daily activity signal is recorded only once the notice has been shown.

import type { JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { focusMainField } from "../../app/frame";
import { go } from "../../app/store";
import { telemetryGetPreferences, telemetryMarkNoticeShown, telemetryRecordActive, telemetrySetEnabled } from "../../native/commands/system";
import { TELEMETRY_NOTICE } from "./settings-model";

const recordActive = () => void telemetryRecordActive().catch(() => undefined);

export function TelemetryNotice(): JSX.Element | null {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    telemetryGetPreferences().then(
      (prefs) => (prefs.noticeShown ? recordActive() : setOpen(true)),
      () => undefined,
    );
  }, []);
  // Toasts rise above the notice, which would otherwise hide its buttons under them.
  const banner = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = banner.current;
    if (!open || !el) return;
    const root = document.documentElement.style;
    const observer = new ResizeObserver(() => root.setProperty("--telemetry-banner-height", `${el.offsetHeight}px`));
    observer.observe(el);
    return () => {
      observer.disconnect();
      root.removeProperty("--telemetry-banner-height");
    };
  }, [open]);
  if (!open) return null;
  const answer = async (enabled: boolean) => {
    setOpen(false);
    // The answered notice goes; the keyboard goes on in the tab on screen, not on the page's body.
    focusMainField();
    try {
      if (!enabled) await telemetrySetEnabled(false);
      await telemetryMarkNoticeShown();
      if (enabled) recordActive();
    } catch {
      // The notice comes back at the next start.
    }
  };
  return (
    <aside ref={banner} class="telemetry-banner" role="region" aria-label="Telemetry notice" id="telemetry-banner">
      <p>{TELEMETRY_NOTICE}</p>
      <div class="toolbar">
        <button type="button" class="button button-primary" onClick={() => void answer(true)}>
          OK
        </button>
        <button type="button" class="button" onClick={() => void answer(false)}>
          Turn it off
        </button>
        <button type="button" class="link-button" onClick={() => void go({ kind: "settings", section: "telemetry" })}>
          Telemetry settings
        </button>
      </div>
    </aside>
  );
}
