// The list of chosen files: an entry each, its name shown whole, the summary, and its removal.

// What a name written with accents as separate characters is told by, beside the same name with
// them composed, which looks the same.
const DECOMPOSED = "accents written as separate characters";
// Characters that show nothing, or turn the text around them.
const UNSEEN = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;

// A name as nodes that show every character: one that shows nothing is marked with its code point.
function visibleName(name) {
  const nodes = [];
  let text = "";
  for (const c of name) {
    if (!UNSEEN.test(c)) {
      text += c;
      continue;
    }
    if (text !== "") nodes.push(text);
    text = "";
    const mark = document.createElement("span");
    mark.className = "unseen";
    mark.dataset.code = "U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
    mark.title = told(c);
    // The character itself in an isolate of its own: an override turns nothing, not even its mark.
    const inner = document.createElement("span");
    inner.textContent = c;
    mark.append(inner);
    nodes.push(mark);
  }
  if (text !== "") nodes.push(text);
  return nodes;
}

// A name as an accessible name tells it: invisible characters by code point, and how it is written
// where the same name could be written otherwise.
function nameTold(name) {
  const shown = [...name].map((c) => (UNSEEN.test(c) ? ` ${told(c)} ` : c)).join("");
  return name !== name.normalize("NFC") ? `${shown} (${DECOMPOSED})` : shown;
}

let nextId = 0;
function entry(file) {
  const item = document.createElement("li");
  item.file = file;
  item.dataset.source = file.name;
  item.dataset.state = "waiting";
  item.dataset.id = String(nextId++);
  item.dataset.size = String(file.size);  // as chosen: a file changed since then is not read
  const name = document.createElement("bdi");
  name.className = "source";
  name.append(...visibleName(file.name));
  const told = nameTold(file.name);
  item.progress = document.createElement("progress");
  item.progress.max = 1;
  item.progress.value = 0;
  item.progress.setAttribute("aria-label", "Converting " + told);
  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "remove";
  remove.textContent = "Remove";
  remove.setAttribute("aria-label", "Remove " + told);
  remove.addEventListener("click", () => {
    // Focus goes where the next Remove is, or the last one was, rather than to the page's start.
    const neighbour = item.nextElementSibling ?? item.previousElementSibling;
    release(item);
    (neighbour?.querySelector(".remove") ?? input).focus();
  });
  // The columns: the file (and its output's name), its state, the output's size, and the actions.
  const cells = ["file", "state", "size", "save", "actions"].map((kind) => {
    const cell = document.createElement("div");
    cell.className = kind;
    item.append(cell);
    return cell;
  });
  cells[0].append(name);
  if (file.name !== file.name.normalize("NFC")) {
    // Two names that differ only so look the same: this one says how it is written.
    const composed = document.createElement("span");
    composed.className = "composed";
    composed.textContent = ` (${DECOMPOSED})`;
    cells[0].append(composed);
  }
  cells[1].append("waiting");
  cells[4].append(remove);
  results.append(item);
  return item;
}

// The visible summary of the list: how many files, and how many of them are in each state.
function summarize() {
  const items = [...results.children];
  const count = (state) => items.filter((item) => item.dataset.state === state).length;
  const converted = items.filter((item) => item.dataset.state === "converted");
  const bytes = converted.reduce((n, item) => n + item.output.blob.size, 0);
  const toGo = count("waiting") + count("converting");
  summary.textContent = `${items.length} ${items.length === 1 ? "file" : "files"}: ${converted.length} converted` +
      (converted.length > 0 ? ` (${bytes.toLocaleString("en")} bytes)` : "") + `, ${count("refused")} refused` +
      (toGo > 0 ? `, ${toGo} to go` : "");
}

// Replaces a worker that has made large outputs and is idle now. A worker lets go of what it made
// (the parts of every output it handed over) only when it collects its garbage, which an idle
// worker may never do: WebKit kept every output of a cleared list so.
function renewIdleWorker() {
  if (worker === null || workerHeld < RENEW_BYTES || busy !== null || queue.length > 0 || retry !== null) return;
  worker.terminate();
  startWorker();
}

// Takes an entry off the list and lets go of its output; a file not yet converted is dropped.
function release(item) {
  const link = item.querySelector("a[download]");
  if (link !== null) disarm(link);
  const waiting = queue.indexOf(item);
  if (waiting >= 0) queue.splice(waiting, 1);
  // A file dropped before its result no longer counts in its batch's summary.
  const unsettled = ["waiting", "converting"].includes(item.dataset.state);
  if (unsettled) batch.files--;
  if (busy === item) {
    // Stop the conversion under way: a fresh worker takes the next file.
    worker.terminate();
    busy = null;
    startWorker();
    next();
  }
  item.remove();
  delete item.output;
  dropArchive();
  showSaveAll();
  if (results.children.length === 0) section.hidden = true;
  if (unsettled) announce();
  summarize();
  // What was let go of may be the room a refused output waits for: it is tried again at once.
  roomOut = false;
  if (retry !== null) {
    clearTimeout(retry);
    retry = null;
  }
  next();
  renewIdleWorker();
}

function convert(files) {
  if (files.length === 0) return;
  if (worker === null) return;
  if (settled()) batch = {files: 0, converted: 0, refused: 0};
  batch.files += files.length;
  section.hidden = false;
  for (const file of files) queue.push(entry(file));
  summarize();
  status.textContent = batch.files === 1 ? "Converting 1 file" : `Converting ${batch.files} files`;
  next();
}

function finished(item) {
  summarize();
  announce();
}

// Whether no file in the list is left to convert.
function settled() {
  return queue.length === 0 &&
      results.querySelector('li[data-state="waiting"], li[data-state="converting"]') === null;
}

// Announces the batch's summary once none of its files is left to convert.
function announce() {
  if (!settled()) return;
  status.textContent = batch.files === 0 ? "" : `${batch.files} ${batch.files === 1 ? "file" : "files"}: ` +
      `${batch.converted} converted, ${batch.refused} refused`;
}

function refuse(item, message, why = message === NO_NAME ? NO_NAME_WHY : "") {
  batch.refused++;
  item.dataset.state = "refused";
  const error = document.createElement("span");
  error.className = "error";
  error.textContent = message;
  item.querySelector(".state").replaceChildren(error);
  // Beneath the message, why: the facts of this file, as the converter found them.
  if (why !== "") {
    const reason = document.createElement("span");
    reason.className = "why";
    reason.textContent = why;
    error.after(reason);
  }
  finished(item);
}
