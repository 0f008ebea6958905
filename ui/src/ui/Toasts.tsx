import type { JSX } from "preact";
import { Icon } from "./icons";
import { dismissToast, toasts } from "./services";

export function Toasts(): JSX.Element {
  return (
    <div class="toasts" role="region" aria-label="Notifications">
      {toasts.value.map((t) => (
        <div key={t.id} class={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
          <span class="toast-text">{t.text}</span>
          <button type="button" class="icon-button" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
            <Icon name="close" />
          </button>
        </div>
      ))}
    </div>
  );
}
