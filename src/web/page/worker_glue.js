// The worker that converts: its start and its failure, and the files handed to it slice by slice.

function missing() {
  if (typeof WebAssembly !== "object" || typeof WebAssembly.instantiate !== "function") {
    return "This browser runs no WebAssembly (it may be turned off, as in some locked-down " +
        "modes), so the page cannot convert here: open it in a browser that runs WebAssembly.";
  }
  if (typeof Worker !== "function") {
    return "This browser does not let a page run work in the background (Web Workers), so " +
        "the page cannot convert here: open it in a current browser.";
  }
  return null;
}

// The worker and its WebAssembly start as the page loads, so that a first file need not wait.
function startWorker() {
  const source = document.getElementById("worker-source").textContent;
  const url = URL.createObjectURL(new Blob([source], {type: "text/javascript"}));
  worker = new Worker(url);
  workerHeld = 0;
  URL.revokeObjectURL(url);
  const started = worker;
  worker.onmessage = (event) => {
    if (event.data.read !== undefined) readFor(started, event.data); else answered(event.data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    if (worker !== started) return;  // a worker already replaced: its file has its message
    if (busy === null) {
      // Nothing was being converted: the converter itself could not start in this browser.
      worker.terminate();
      worker = null;
      say("The converter could not start in this browser (" + (event.message || "no reason given") +
          "), so the page cannot convert here: open it in a current browser.");
      return;
    }
    failed(String(event.message || "the worker failed"), "");
  };
}

// The worker failed: its entry gets a message, and later files go to a fresh worker.
function failed(reason, message) {
  worker.terminate();
  const item = busy;
  busy = null;
  if (item !== null) {
    item.dataset.failure = reason;
    refuse(item, message || NOT_WRITTEN);
  }
  startWorker();
  next();
}

// Shows why the page cannot convert, and takes no more files.
function say(sentence) {
  unsupported.textContent = sentence;
  unsupported.hidden = false;
  input.disabled = true;
  drop.setAttribute("aria-disabled", "true");
  for (const item of queue.splice(0)) refuse(item, NOT_WRITTEN);
}

function next() {
  if (busy !== null || retry !== null || queue.length === 0 || worker === null) return;
  const item = queue.shift();
  busy = item;
  item.dataset.state = "converting";
  item.querySelector(".state").replaceChildren(item.progress);
  summarize();
  const id = Number(item.dataset.id);
  const size = Number(item.dataset.size);
  const begin = (unreadable) => worker.postMessage({id, name: item.file.name, size, slice: SLICE_BYTES, unreadable});
  if (size > 0) {
    begin(false);
    // The first slice is read at once, rather than when the worker asks for it.
    readFor(worker, {id, read: 0, length: Math.min(SLICE_BYTES, size)});
    return;
  }
  // A file of no bytes may be none at all: WebKit hands a folder chosen so, and only reading the
  // whole of it fails (reading a slice of it gives no bytes).
  const asker = worker;
  item.file.arrayBuffer().then(() => false, () => true).then((unreadable) => {
    if (worker === asker && busy === item) begin(unreadable);
  });
}

// Reads the slice of the file being converted that the worker asks for, and hands it over
// without a copy; a read that fails (the file changed or went away) is answered as such.
async function readFor(asker, {id, read, length}) {
  const item = busy;
  if (item === null || Number(item.dataset.id) !== id) return;
  let answer;
  try {
    const buffer = await item.file.slice(read, read + length).arrayBuffer();
    answer = [{id, read, buffer}, [buffer]];
  } catch (error) {
    answer = [{id, read, error: String(error)}, []];
  }
  // The entry may have been removed, or its worker replaced, meanwhile.
  if (worker === asker && busy === item) {
    worker.postMessage(...answer);
  }
}
