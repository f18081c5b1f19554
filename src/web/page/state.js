// The page's script opens here: its elements, messages and limits, and the state its parts share.

"use strict";
const results = document.getElementById("results");
const section = document.getElementById("results-section");
const input = document.getElementById("files");
const drop = document.getElementById("drop");
const status = document.getElementById("status");
const unsupported = document.getElementById("unsupported");
const saveAll = document.getElementById("save-all");
const clear = document.getElementById("clear");
const summary = document.getElementById("summary");
const confirmClear = document.getElementById("confirm-clear");
// The message of a conversion whose worker failed before it could say which step it was in, and
// of one whose output the browser could not keep.
const NOT_WRITTEN = "error: output file not written";
const NO_NAME = "error: output file not found";
const NO_NAME_WHY = "no output name can be made from this file's name";
const NOT_KEPT_WHY = "the browser has no room left for it: save or remove other files, then " +
    "convert it again";
// Files are read in slices of this size, as the worker asks for them (it is told the size).
const SLICE_BYTES = 32 * 1024 * 1024;
// The waits, in ms, before each new try at an output the browser refused to keep: a refusal may
// pass (Chromium works out how much room Blobs may take only a while after it starts, and frees a
// Blob let go of only later). A refused Blob stays refused, so each try converts the file again.
const KEEP_TRIES_MS = [500, 1000, 2000, 4000, 8000, 16000];

const queue = [];         // entries waiting for the worker, in the order chosen
let busy = null;          // the entry the worker is converting
let worker = null;
let batch = {files: 0, converted: 0, refused: 0};
let retry = null;         // the timer of a refused output's next try, which holds the queue
let roomOut = false;      // an output was refused after every try, and nothing was let go of since
let workerHeld = 0;       // bytes of output the worker has made since it started
// A worker that has made less than this is kept when idle: what it holds is little, and a fresh
// worker's first conversion runs cold, which costs an e-book more than its conversion.
const RENEW_BYTES = 32 * 1024 * 1024;
