// The page served from a web address: an app to install, kept for offline use, opening .pdb files.

// How often a page left open asks its host whether a new version is out.
const UPDATE_CHECK_MS = 60 * 60 * 1000;

// Served over HTTP(S), the page names its manifest and icon and keeps itself for offline use with
// its service worker. Opened from a file it does neither: there is nothing to fetch them from.
function becomeApp() {
  if (!/^https?:$/.test(location.protocol)) return;
  for (const [rel, href] of [["manifest", "manifest.webmanifest"], ["icon", "icon-192.png"]]) {
    const link = document.createElement("link");
    link.rel = rel;
    link.href = href;
    document.head.append(link);
  }
  if (!("serviceWorker" in navigator)) return;
  // A page that a worker kept changes worker only when a new version takes over (the first
  // worker takes over a page it did not keep: nothing new there).
  const kept = navigator.serviceWorker.controller !== null;
  navigator.serviceWorker.addEventListener("controllerchange", () => {
    if (kept) document.getElementById("update").hidden = false;
  });
  navigator.serviceWorker.register("service-worker.js").then((registration) => {
    setInterval(() => registration.update().catch(() => {}), UPDATE_CHECK_MS);
  }).catch(() => {
    // Not kept for offline use (a private window, storage turned off): it converts all the same.
  });
}

// Files opened with the installed app (from the file manager, "Open with") join the list as if
// chosen; one that can no longer be read is refused as a chosen file that went away would be.
function takeLaunchedFiles() {
  if (!("launchQueue" in window)) return;
  launchQueue.setConsumer(async ({files}) => {
    const taken = await Promise.all(files.map((handle) => handle.getFile().catch(() => ({
      name: handle.name,
      size: 0,
      arrayBuffer: () => Promise.reject(new Error("the file went away")),
    }))));
    convert(taken);
  });
}

if (why === null) {
  becomeApp();
  takeLaunchedFiles();
}
