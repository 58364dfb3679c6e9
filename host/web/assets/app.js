// The page's own script. The page works without it; it adds keys and a
// shorter filter list on narrow screens. No inline handlers (the page's
// Content-Security-Policy allows this file alone).
"use strict";
(function () {
  var box = document.getElementById("q");
  var marks = Array.prototype.slice.call(document.querySelectorAll(".doc .text mark"));
  var current = -1;

  // "/" puts the cursor in the search box, as on most search pages.
  document.addEventListener("keydown", function (e) {
    var t = e.target && e.target.tagName;
    if (t === "INPUT" || t === "TEXTAREA" || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key === "/" && box) {
      e.preventDefault();
      box.focus();
      box.select();
    } else if ((e.key === "n" || e.key === "p") && marks.length) {
      // On a document: the next or previous marked word.
      e.preventDefault();
      current = (current + (e.key === "n" ? 1 : marks.length - 1)) % marks.length;
      marks.forEach(function (m) { m.classList.remove("current"); });
      marks[current].classList.add("current");
      marks[current].scrollIntoView({ block: "center" });
    }
  });

  // The filters fold away on a phone, where they would push the hits down.
  var facets = document.querySelector("details.facets");
  if (facets && window.matchMedia && window.matchMedia("(max-width: 47.99em)").matches)
    facets.removeAttribute("open");

  // On the search page an empty box keeps its focus for typing.
  if (box && document.body.classList.contains("search-page") && !box.value) box.focus();
})();
