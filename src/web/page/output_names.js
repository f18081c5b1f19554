// The names outputs are saved under: changed where a browser would change them, and why.

// Characters a browser will not keep in a download's name. Controls, invisible formatting
// characters (bidi marks, joiners, soft hyphens), line breaks and noncharacters: some browser
// changes each of them, so the page changes them first, the same way for all. "~": WebKit saves
// every one as "_", and Chromium one at either end.
const UNSAFE = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Noncharacter_Code_Point}"*/:<>?\\|%~]/gu;
// What invisible or look-alike characters are called where a name's change is told.
const CALLED = {
  "\u00a0": "no-break space", "\u00ad": "soft hyphen", "\u061c": "Arabic letter mark",
  "\u200b": "zero-width space", "\u200c": "zero-width non-joiner", "\u200d": "zero-width joiner",
  "\u200e": "left-to-right mark", "\u200f": "right-to-left mark", "\u2028": "line separator",
  "\u2029": "paragraph separator", "\u202a": "left-to-right embedding", "\u202b": "right-to-left embedding",
  "\u202c": "end of embedding", "\u202d": "left-to-right override", "\u202e": "right-to-left override",
  "\u2066": "left-to-right isolate", "\u2067": "right-to-left isolate", "\u2068": "first-strong isolate",
  "\u2069": "end of isolate", "\ufeff": "zero-width no-break space", "\t": "tab",
  "\"": "quotation mark", "*": "asterisk", "/": "slash", ":": "colon", "<": "less-than sign",
  ">": "greater-than sign", "?": "question mark", "\\": "backslash", "|": "vertical bar",
  "%": "percent sign", "~": "tilde",
};

// One character as a person can tell it in a sentence: printable ones as themselves, with their
// name where it has one here; the others by their code point, and name.
function told(c) {
  const code = "U+" + c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
  const invisible = /[\p{C}\p{Z}]/u.test(c);
  if (CALLED[c] !== undefined) return `${invisible ? code : c} (${CALLED[c]})`;
  return invisible ? code : c;
}

// A list in words: "a", "a and b", "a, b and c".
const listed = (items) => items.length < 2 ? items.join("") : `${items.slice(0, -1).join(", ")} and ${items.at(-1)}`;
// Spaces of other kinds, and runs of spaces, which some browser makes one plain space.
const SPACES = /[^\P{Zs}\u3000]{2,}|[^\P{Zs}\u3000 ]/gu;

const NAME_BYTES = 250;

// The name the output is saved under, and why it is not the path rule's name, if it is not.
function savedName(name) {
  let safe = name.replace(UNSAFE, "_");
  const reasons = [];
  const unsafe = [...new Set(name.match(UNSAFE) ?? [])];
  if (unsafe.length > 0) {
    reasons.push(`${listed(unsafe.map(told))} became _: browsers do not keep ` +
                 `${unsafe.length === 1 ? "it" : "them"} in file names`);
  }
  const spaces = [...new Set(safe.match(SPACES) ?? [])];
  if (spaces.length > 0) {
    const kinds = [...new Set(spaces.join("").replace(/ /g, ""))];
    reasons.push((kinds.length > 0 ? listed(kinds.map(told)) + (spaces.some((run) => run.length > 1) ? " and runs of spaces" : "")
                                    : "runs of spaces") + " became one plain space, as Firefox saves them");
    safe = safe.replace(SPACES, " ");
  }
  const trimmed = safe.replace(/^[\s.]+/, "").replace(/[\s.]+$/, "");
  if (trimmed !== safe) {
    reasons.push("dots and spaces at its ends were dropped, as browsers do");
    safe = trimmed;
  }
  if (safe === "") {
    safe = "converted.hdb";
    reasons.push("nothing was left of it");
  }
  // Some browsers shorten longer names to this many bytes, keeping the extension.
  const encoder = new TextEncoder();
  if (encoder.encode(safe).length > NAME_BYTES) {
    const dot = safe.lastIndexOf(".");
    const extension = dot > 0 ? safe.slice(dot) : "";
    let stem = [...safe.slice(0, safe.length - extension.length)];
    while (stem.length > 0 && encoder.encode(stem.join("") + extension).length > NAME_BYTES) stem.pop();
    safe = stem.join("") + extension;
    reasons.push(`it was shortened to ${NAME_BYTES} bytes, as browsers do with longer names`);
  }
  return {safe, reasons};
}
