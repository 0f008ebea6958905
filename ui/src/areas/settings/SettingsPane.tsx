// The frame of one settings pane, and the line that shows a pane's failure.

import type { ComponentChildren, JSX } from "preact";

export function Pane({ id, title, lead, children }: { id: string; title: string; lead?: string; children: ComponentChildren }): JSX.Element {
  return (
    <section class="settings-pane" aria-labelledby={`settings-${id}-title`} id={`settings-${id}`}>
      <h1 id={`settings-${id}-title`} class="page-title" tabIndex={-1}>
        {title}
      </h1>
      {lead && <p class="page-lead">{lead}</p>}
      {children}
    </section>
  );
}

export function Problem({ text }: { text: string | null }): JSX.Element | null {
  return text ? (
    <p class="form-error" role="alert">
      {text}
    </p>
  ) : null;
}
