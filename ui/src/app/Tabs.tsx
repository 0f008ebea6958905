// The tab strip: a tab list with roving focus (arrow keys), close buttons, drag to reorder.

import type { JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../ui/icons";
import { tabUnsavedWork } from "../ui/services";
import { tabGuardsLoaded } from "./area-registry";
import { moveTab } from "./layout";
import { closeTabById, newTab, showTab } from "./frame";
import { layout, updateLayout, view } from "./store";

export function Tabs(): JSX.Element | null {
  const current = layout.value;
  void tabGuardsLoaded.value;
  const [dragging, setDragging] = useState<string | null>(null);
  // The selected tab is scrolled into the strip whole (its mark and close button too), however
  // it was selected. Only the strip scrolls: the frame around it stays where it is.
  const selectedId = current?.activeTabId;
  const selectedTitle = current?.tabs.find((t) => t.id === selectedId)?.title;
  useEffect(() => {
    const tab = selectedId ? document.getElementById(`tab-${selectedId}`)?.parentElement : null;
    const strip = tab?.parentElement;
    if (!tab || !strip) return;
    const t = tab.getBoundingClientRect();
    const s = strip.getBoundingClientRect();
    if (t.left < s.left) strip.scrollLeft -= s.left - t.left;
    else if (t.right > s.right) strip.scrollLeft += Math.min(t.right - s.right, t.left - s.left);
  }, [selectedId, selectedTitle, current?.tabs.length]);
  if (!current) return null;
  const only = current.tabs.length <= 1;
  const inTasks = view.value.kind === "area" && view.value.area === "tasks";

  const onKeyDown = (e: KeyboardEvent, index: number) => {
    const tabs = current.tabs;
    let target = -1;
    if (e.key === "ArrowRight") target = (index + 1) % tabs.length;
    else if (e.key === "ArrowLeft") target = (index - 1 + tabs.length) % tabs.length;
    else if (e.key === "Home") target = 0;
    else if (e.key === "End") target = tabs.length - 1;
    else if (e.key === "Delete" && !only) {
      e.preventDefault();
      void closeTabById(tabs[index]!.id);
      return;
    }
    if (target < 0) return;
    e.preventDefault();
    if (e.shiftKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
      updateLayout((l) => moveTab(l, tabs[index]!.id, e.key === "ArrowLeft" ? index - 1 : index + 1));
      return;
    }
    void showTab(tabs[target]!.id).then(() => document.getElementById(`tab-${tabs[target]!.id}`)?.focus());
  };

  return (
    <div class="tabstrip">
      <div
        class="tabs"
        role="tablist"
        aria-label="Open tabs"
        onWheel={(e) => {
          e.currentTarget.scrollLeft += e.deltaX + e.deltaY;
        }}
      >
        {current.tabs.map((tab, index) => {
          // The Tasks area has no tabs of its own: no tab is shown as the one it is in.
          const active = tab.id === current.activeTabId;
          const selected = active && !inTasks;
          const unsaved = tabUnsavedWork(tab.id, false).length > 0;
          return (
            <div
              key={tab.id}
              class={`tab ${selected ? "tab-selected" : ""} ${dragging === tab.id ? "tab-dragging" : ""}`}
              draggable
              onDragStart={(e) => {
                setDragging(tab.id);
                e.dataTransfer?.setData("text/plain", tab.id);
              }}
              onDragEnd={() => setDragging(null)}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                const id = e.dataTransfer?.getData("text/plain");
                if (id) updateLayout((l) => moveTab(l, id, index));
                setDragging(null);
              }}
            >
              <button
                id={`tab-${tab.id}`}
                type="button"
                role="tab"
                class="tab-button"
                aria-selected={selected ? "true" : "false"}
                aria-controls="tab-panel"
                tabIndex={active ? 0 : -1}
                onClick={() => void showTab(tab.id)}
                onAuxClick={(e) => e.button === 1 && !only && void closeTabById(tab.id)}
                onKeyDown={(e) => onKeyDown(e, index)}
              >
                <span class={`tab-kind tab-kind-${tab.kind}`} aria-hidden="true" />
                <span class="tab-title">{tab.title}</span>
                {unsaved && (
                  <span class="tab-unsaved" title="Unsaved changes" aria-label="unsaved changes">
                    ●
                  </span>
                )}
              </button>
              <button
                type="button"
                class="tab-close"
                tabIndex={-1}
                aria-label={`Close ${tab.title}`}
                disabled={only}
                title={only ? "The last tab stays open" : "Close (Ctrl+W)"}
                onClick={() => void closeTabById(tab.id)}
              >
                <Icon name="close" />
              </button>
            </div>
          );
        })}
      </div>
      <button type="button" class="icon-button tab-new" aria-label="New tab" title="New tab (Ctrl+T)" onClick={newTab}>
        <Icon name="plus" />
      </button>
    </div>
  );
}
