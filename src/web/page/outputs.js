// The worker's answer for a file: its progress, a refusal, or an output kept and offered to save.

function answered(data) {
  const item = busy;
  if (item === null || Number(item.dataset.id) !== data.id) return;  // a removed entry
  if (data.progress !== undefined) {
    item.progress.value = data.progress;
    return;
  }
  if (data.failed !== undefined) {
    failed(data.failed, data.message);
    return;
  }
  document.body.dataset.wasmMemory = data.peakMemory;
  if (data.message !== "") {
    busy = null;
    refuse(item, data.message, data.reason || undefined);
    next();
    return;
  }
  workerHeld += data.blob.size;
  // The next file waits for this output's verdict, so that a refused one is tried again first.
  kept([...data.parts, data.blob]).then((ok) => {
    if (busy !== item) return;  // removed meanwhile
    busy = null;
    const tries = Number(item.dataset.tries ?? 0);
    if (ok) {
      roomOut = false;
      show(item, data);
    } else if (!roomOut && tries < KEEP_TRIES_MS.length) {
      tryAgain(item, KEEP_TRIES_MS[tries]);
    } else {
      // Every try was refused: the browser is out of room, and later outputs are refused at once
      // until something is let go of or an output is kept.
      roomOut = true;
      refuse(item, NOT_WRITTEN, NOT_KEPT_WHY);
    }
    next();
  });
}

// Whether the browser really holds every Blob of `blobs`: one out of room for a Blob makes it
// anyway, and only a read of it fails (and so would its download).
async function kept(blobs) {
  try {
    for (const blob of blobs) {
      if (blob.size > 0) await blob.slice(blob.size - 1).arrayBuffer();
    }
    return true;
  } catch (error) {
    return false;
  }
}

// Puts a file whose output the browser refused back at the head of the queue, to be converted
// again after `wait` ms, by a fresh worker: the old one may still hold the refused output's parts.
function tryAgain(item, wait) {
  item.dataset.tries = String(Number(item.dataset.tries ?? 0) + 1);
  item.dataset.state = "waiting";
  item.progress.value = 0;
  const note = document.createElement("span");
  note.className = "retrying";
  note.textContent = "waiting for the browser to make room for it";
  item.querySelector(".state").replaceChildren(note);
  summarize();
  queue.unshift(item);
  worker.terminate();
  startWorker();
  retry = setTimeout(() => {
    retry = null;
    next();
  }, wait);
}

// Shows a converted file's link, under the name it will be saved under.
function show(item, data) {
  batch.converted++;
  item.dataset.state = "converted";
  const {safe, reasons} = savedName(data.name);
  // `saved` once its link or "Save all" was used: only then does "Clear" let go of it unasked.
  item.output = {name: safe, blob: data.blob, crc: data.crc, saved: false};
  const output = document.createElement("span");
  output.className = "output";
  const shown = document.createElement("bdi");
  // A long name is shown once: its output by its end, from a little before where it differs.
  let differs = 0;
  while (differs < safe.length && safe[differs] === item.file.name[differs]) differs++;
  const from = Math.max(0, differs - 8);
  if (safe.length > 40 && from > 16) {
    shown.textContent = "\u2026" + safe.slice(from);
    shown.title = safe;
  } else {
    shown.append(...visibleName(safe));
  }
  output.append("\u2192 ", shown);
  item.querySelector(".file").append(output);
  if (reasons.length > 0) {
    const note = document.createElement("span");
    note.className = "renamed";
    note.textContent = "Name changed: " + reasons.join("; ") + ".";
    output.after(note);
  }
  item.querySelector(".state").replaceChildren("converted");
  item.querySelector(".size").textContent = data.blob.size.toLocaleString("en") + " bytes";
  const link = document.createElement("a");
  link.href = "#";
  link.blob = data.blob;
  link.download = safe;
  link.textContent = "Save";
  link.setAttribute("aria-label", "Save " + safe);
  // The link leads to the output only from the moment it may be used: Firefox copies a Blob into
  // its main process for as long as a URL leads to it, a second copy of every output otherwise.
  for (const type of ["pointerdown", "mouseenter", "focus", "contextmenu"]) {
    link.addEventListener(type, () => arm(link));
  }
  link.addEventListener("click", () => {
    arm(link);
    item.output.saved = true;
  });
  item.querySelector(".save").append(link);
  finished(item);
  showSaveAll();
}

// How long a link leads to its output after it was last about to be used: its download has
// started by then, and holds the output itself.
const LINK_MS = 60_000;

// Makes `link` lead to its Blob (link.blob) for a while.
function arm(link) {
  if (!link.href.startsWith("blob:")) link.href = URL.createObjectURL(link.blob);
  clearTimeout(link.disarming);
  link.disarming = setTimeout(() => disarm(link), LINK_MS);
}

// Lets go of the URL that leads `link` to its Blob.
function disarm(link) {
  clearTimeout(link.disarming);
  if (link.href.startsWith("blob:")) URL.revokeObjectURL(link.href);
  link.href = "#";
}
