// The page's service worker, served beside it: it keeps one version of the page's files in a cache
// of their own, so that after one visit the page opens and converts with no network.
//
// Every file of a version is fetched from the host (past the browser's HTTP cache) and checked
// against the digest this script holds for it, so a cache never holds files of two versions: a
// host caught halfway through an update fails the install, and the version before stays. The new
// version takes over at once; a page already open holds all it uses (its script, its worker and
// its WebAssembly are inside it), so it goes on as it was, and the next load is the new version's.

// {version, digest, files: {name: SHA-256 in hex}}, written by the build.
const RELEASE = /*@RELEASE@*/;

// The caches of this page's versions are told apart from those of anything else on the same host,
// which may be another copy of the page at another address.
const PREFIX = `palmconv ${self.registration.scope} `;
const CACHE = `${PREFIX}${RELEASE.version} ${RELEASE.digest}`;

function hex(buffer) {
  return [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The name of the version's file that `url` asks for, or null; the scope itself is the page.
function fileOf(url) {
  if (!url.startsWith(self.registration.scope)) return null;
  const name = url.slice(self.registration.scope.length).replace(/[?#].*$/s, "");
  const file = name === "" ? "index.html" : name;
  return Object.hasOwn(RELEASE.files, file) ? file : null;
}

async function keepVersion() {
  // Every file is fetched and checked before the cache is made, so a version refused leaves none.
  const responses = [];
  for (const [name, digest] of Object.entries(RELEASE.files)) {
    const response = await fetch(new Request(name, {cache: "reload"}));
    if (!response.ok) throw new Error(`${name}: ${response.status} ${response.statusText}`);
    const bytes = await response.arrayBuffer();
    if (hex(await crypto.subtle.digest("SHA-256", bytes)) !== digest) {
      throw new Error(`${name} is not the one of palmconv ${RELEASE.version}`);
    }
    const type = response.headers.get("Content-Type");
    responses.push([name, new Response(bytes, {headers: type === null ? {} : {"Content-Type": type}})]);
  }
  const cache = await caches.open(CACHE);
  try {
    for (const [name, response] of responses) await cache.put(name, response);
  } catch (error) {
    // No room for it: none of it is kept, and the version before stays.
    await caches.delete(CACHE);
    throw error;
  }
  await self.skipWaiting();
}

async function takeOver() {
  for (const name of await caches.keys()) {
    if (name.startsWith(PREFIX) && name !== CACHE) await caches.delete(name);
  }
  // A page opened before this worker was there is kept from now on too.
  await self.clients.claim();
}

// Answers from the version's cache, or from the host where the cache lost the file (the browser
// may clear caches under pressure of room).
async function answer(request, file) {
  const kept = await caches.match(file, {cacheName: CACHE});
  return kept ?? fetch(request);
}

self.addEventListener("install", (event) => event.waitUntil(keepVersion()));
self.addEventListener("activate", (event) => event.waitUntil(takeOver()));
self.addEventListener("fetch", (event) => {
  if (event.request.method !== "GET") return;
  const file = fileOf(event.request.url);
  if (file !== null) event.respondWith(answer(event.request, file));
});
