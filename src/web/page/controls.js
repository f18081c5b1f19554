// The page's controls (the chooser, the drop zone, "Clear") and its start.

// Empties the list, letting go of every output, and leaves the focus on the file chooser.
function clearList() {
  // Files not yet converted go first, so that none is handed to a fresh worker only to be dropped.
  queue.splice(0);
  clearTimeout(retry);
  retry = null;
  for (const item of [...results.children]) release(item);
  renewIdleWorker();
  status.textContent = "List cleared";
  input.focus();
}

// "Clear" asks first while some output has not been saved: its conversion would be lost.
clear.addEventListener("click", () => {
  const unsaved = [...results.querySelectorAll('li[data-state="converted"]')].filter((item) => !item.output.saved);
  if (unsaved.length === 0) {
    clearList();
    return;
  }
  document.getElementById("confirm-clear-text").textContent = unsaved.length === 1
      ? "1 converted file has not been saved. Clear the list, and lose its conversion?"
      : `${unsaved.length} converted files have not been saved. Clear the list, and lose their conversions?`;
  confirmClear.showModal();
  document.getElementById("clear-keep").focus();
});
document.getElementById("clear-keep").addEventListener("click", () => confirmClear.close());
// Kept (by that button or Escape): the focus goes back to "Clear".
confirmClear.addEventListener("close", () => {
  if (!section.hidden) clear.focus();
});
document.getElementById("clear-anyway").addEventListener("click", () => {
  confirmClear.close();
  clearList();
});
input.addEventListener("change", () => {
  convert([...input.files]);
  input.value = "";
});
drop.addEventListener("click", () => input.click());
drop.addEventListener("keydown", (event) => {
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    input.click();
  }
});
// Files dropped anywhere on the page are taken; the zone only shows where they may go.
window.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
window.addEventListener("dragleave", (event) => {
  if (event.relatedTarget === null) drop.classList.remove("over");
});
window.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  convert([...(event.dataTransfer?.files ?? [])]);
});

const why = missing();
if (why !== null) say(why); else startWorker();
// Chromium works out how much room Blobs may take (on a disk profile, a share of the disk) only
// once a Blob is made from a stream, or a while after it starts; until then it refuses outputs past
// a few hundred MiB in all. A Blob made so now has it work that out before the first file.
if (why === null) new Response(new Blob(["-"]).stream()).blob().catch(() => {});
