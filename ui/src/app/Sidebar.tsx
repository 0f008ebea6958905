// The sidebar beside the main panel, resizable per area with the mouse or the arrow keys.

import type { JSX } from "preact";
import { useRef } from "preact/hooks";
import { WorkspaceSidebar } from "../areas/workspace/WorkspaceSidebar";
import { AreaSidebar } from "./Areas";
import { SIDEBAR_MAX, SIDEBAR_MIN, areaKind, setSidebarWidth } from "./layout";
import { layout, updateLayout, view } from "./store";

export function Sidebar(): JSX.Element | null {
  const current = layout.value;
  const v = view.value;
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  if (!current || current.sidebarCollapsed || v.kind === "diagnostics" || v.kind === "settings") return null;
  const kind = v.kind === "area" ? areaKind(v.area) : "api";
  const width = current.sidebarWidths[kind];

  const onPointerDown = (e: PointerEvent) => {
    drag.current = { startX: e.clientX, startWidth: width };
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
  };
  const onPointerMove = (e: PointerEvent) => {
    if (!drag.current) return;
    const next = drag.current.startWidth + e.clientX - drag.current.startX;
    updateLayout((l) => setSidebarWidth(l, kind, next));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 40 : 10;
    if (e.key === "ArrowLeft") updateLayout((l) => setSidebarWidth(l, kind, width - step));
    else if (e.key === "ArrowRight") updateLayout((l) => setSidebarWidth(l, kind, width + step));
    else return;
    e.preventDefault();
  };

  return (
    <>
      <aside class="sidebar" aria-label="Sidebar" style={{ width: `${width}px` }}>
        {v.kind === "workspace" ? <WorkspaceSidebar /> : <AreaSidebar area={v.area} />}
      </aside>
      <div
        class="sidebar-handle"
        role="separator"
        aria-orientation="vertical"
        aria-label="Sidebar width"
        aria-valuemin={SIDEBAR_MIN}
        aria-valuemax={SIDEBAR_MAX}
        aria-valuenow={width}
        tabIndex={0}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (drag.current = null)}
        onKeyDown={onKeyDown}
      />
    </>
  );
}
