// "Save all": the zip archive of every output, its headers written here, and its download.

// "Save all": one archive of every output in the list, stored as they are (the outputs gain
// nothing from compression). The archive is a Blob made of the outputs' own Blobs between small
// headers, so the browser copies no output to make it; CRC-32s come from the conversions.
const ARCHIVE_NAME = "converted.zip";
const MAX32 = 0xffffffff;
let archiveUrl = null;

// Little-endian fields ([width in bytes, value]) and byte arrays, one after another.
function fields(...list) {
  const out = new Uint8Array(list.reduce((n, f) => n + (f instanceof Uint8Array ? f.length : f[0]), 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const f of list) {
    if (f instanceof Uint8Array) {
      out.set(f, at);
      at += f.length;
      continue;
    }
    const [width, value] = f;
    if (width === 2) view.setUint16(at, value, true);
    else if (width === 4) view.setUint32(at, value, true);
    else view.setBigUint64(at, BigInt(value), true);
    at += width;
  }
  return out;
}

// Names made unique as a person's file manager would: "story.hdb", "story (2).hdb"; letters'
// case and the composition of accented letters ("é" as one character or as "e" and an accent)
// aside, since many file systems ignore them.
function uniqueNames(names) {
  const taken = new Set();
  const key = (name) => name.normalize("NFC").toLowerCase();
  return names.map((name) => {
    const dot = name.lastIndexOf(".");
    const [stem, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ""];
    let unique = name;
    for (let n = 2; taken.has(key(unique)); n++) unique = `${stem} (${n})${extension}`;
    taken.add(key(unique));
    return unique;
  });
}

// The parts of a zip archive of `entries` ({name, blob, crc}), in order: headers as byte arrays
// and the entries' Blobs; ZIP64 fields where sizes, offsets or the count outgrow the classic ones.
function archiveParts(entries, when = new Date()) {
  const time = (when.getHours() << 11) | (when.getMinutes() << 5) | (when.getSeconds() >> 1);
  const date = (Math.max(0, when.getFullYear() - 1980) << 9) | ((when.getMonth() + 1) << 5) | when.getDate();
  const encoder = new TextEncoder();
  const UTF8_NAME = 0x0800;
  const parts = [];
  const directory = [];
  let offset = 0;
  for (const {name, blob, crc} of entries) {
    const bytes = encoder.encode(name);
    const size = blob.size;
    const large = size >= MAX32;
    const local = fields([4, 0x04034b50], [2, large ? 45 : 20], [2, UTF8_NAME], [2, 0], [2, time],
                         [2, date], [4, crc], [4, large ? MAX32 : size], [4, large ? MAX32 : size],
                         [2, bytes.length], [2, large ? 20 : 0], bytes,
                         ...(large ? [[2, 1], [2, 16], [8, size], [8, size]] : []));
    const extra = [...(large ? [[8, size], [8, size]] : []), ...(offset >= MAX32 ? [[8, offset]] : [])];
    directory.push(fields(
        [4, 0x02014b50], [2, 45], [2, extra.length > 0 ? 45 : 20], [2, UTF8_NAME], [2, 0], [2, time],
        [2, date], [4, crc], [4, large ? MAX32 : size], [4, large ? MAX32 : size], [2, bytes.length],
        [2, extra.length > 0 ? 4 + 8 * extra.length : 0], [2, 0], [2, 0], [2, 0], [4, 0],
        [4, Math.min(offset, MAX32)], bytes,
        ...(extra.length > 0 ? [[2, 1], [2, 8 * extra.length], ...extra] : [])));
    parts.push(local, blob);
    offset += local.length + size;
  }
  const start = offset;
  const length = directory.reduce((n, d) => n + d.length, 0);
  const count = entries.length;
  parts.push(...directory);
  if (count >= 0xffff || start >= MAX32 || length >= MAX32) {
    parts.push(fields([4, 0x06064b50], [8, 44], [2, 45], [2, 45], [4, 0], [4, 0], [8, count],
                      [8, count], [8, length], [8, start]),
               fields([4, 0x07064b50], [4, 0], [8, start + length], [4, 1]));
  }
  parts.push(fields([4, 0x06054b50], [2, 0], [2, 0], [2, Math.min(count, 0xffff)],
                    [2, Math.min(count, 0xffff)], [4, Math.min(length, MAX32)],
                    [4, Math.min(start, MAX32)], [2, 0]));
  return parts;
}

// Lets go of the last archive made, which holds on to the outputs in it.
function dropArchive() {
  if (archiveUrl !== null) URL.revokeObjectURL(archiveUrl);
  archiveUrl = null;
  document.getElementById("archive")?.remove();
}

// Offers "Save all" while two or more outputs are in the list.
function showSaveAll() {
  saveAll.hidden = results.querySelectorAll('li[data-state="converted"]').length < 2;
}

saveAll.addEventListener("click", () => {
  const items = [...results.querySelectorAll('li[data-state="converted"]')];
  const names = uniqueNames(items.map((item) => item.output.name));
  const archive = new Blob(archiveParts(items.map((item, i) => ({...item.output, name: names[i]}))),
                           {type: "application/zip"});
  dropArchive();
  archiveUrl = URL.createObjectURL(archive);
  const link = document.createElement("a");
  link.href = archiveUrl;
  link.download = ARCHIVE_NAME;
  link.id = "archive";
  link.hidden = true;
  document.getElementById("archive")?.remove();
  section.append(link);
  link.click();
  // Once its download has started the archive is let go of: it holds every output again (in
  // Firefox's main process, a copy of each).
  setTimeout(() => {
    if (archiveUrl === link.href) dropArchive();
  }, LINK_MS);
  for (const item of items) item.output.saved = true;
  status.textContent = `Saving ${items.length} files in ${ARCHIVE_NAME}`;
});
