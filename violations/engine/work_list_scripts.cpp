/*
 * Holds the JavaScript that reads and drives the work list page, as function sources to be
 * evaluated there. Shared helpers are macros pasted into each function's body, so a script needs
 * nothing defined in the page beforehand. The card scripts answer objects with the text, title,
 * status and href that CardPayload::from_json reads, and the scroll scripts move whichever element
 * holds the cards. For a review notice, one script clicks the card's detail entry, another reads
 * the dialog's text and a third closes it.
 */
#include "violations/engine/work_list_scripts.h"

namespace qv::work_list_js {

// Classes are matched by prefix at the start of the attribute or after a space, so
// "info-title-text-" finds "x info-title-text-ab1" whatever the suffix. The literals join into a
// single line: a // comment inside would swallow the rest, and each statement needs its semicolon.
#define QV_CARD_HELPERS                                                                                        \
    "const qvHasClass = (e, prefix) => { const c = e.getAttribute && e.getAttribute('class');"                \
    "  return !!c && (c.startsWith(prefix) || c.includes(' ' + prefix)); };"                                   \
    "const qvFirst = (root, prefix) => { for (const e of root.querySelectorAll('[class]'))"                    \
    "  if (qvHasClass(e, prefix)) return e; return null; };"                                                   \
    "const qvText = e => e ? ((e.innerText !== undefined ? e.innerText : e.textContent) || '').trim() : '';" \
    "const qvPayload = c => { const a = Array.from(c.querySelectorAll('a')).find(x => x.getAttribute('href'));" \
    "  return {text: qvText(c), title: qvText(qvFirst(c, 'info-title-text-')),"                               \
    "          status: qvText(qvFirst(c, 'info-op-left-')), href: a ? (a.href || a.getAttribute('href') || '') : ''}; };" \
    "const qvCards = () => Array.from(document.querySelectorAll('[class]')).filter(e => qvHasClass(e, 'video-card-content'));"

// Climbs from the first card to the nearest ancestor whose content is more than 80 px taller than
// its box, which passes over small overflows. Null, with no card or no such ancestor, tells the
// callers to scroll the window. It calls qvCards, so QV_CARD_HELPERS must be in the same function.
#define QV_SCROLLER                                                                                 \
    "const qvScroller = () => { const card = qvCards()[0]; let s = null;"                            \
    "  if (card) { let e = card.parentElement;"                                                      \
    "    while (e && e !== document.body && e !== document.documentElement) {"                       \
    "      if (e.scrollHeight > e.clientHeight + 80) { s = e; break; } e = e.parentElement; } }"     \
    "  return s; };"                                                                                 \
    "const qvDoc = () => document.scrollingElement || document.documentElement;"

const char* const CARD_PAYLOADS = "function() {" QV_CARD_HELPERS " return qvCards().map(qvPayload); }";

// Must be called with the card element as `this`; it gives the same fields as one entry of
// CARD_PAYLOADS.
const char* const CARD_PAYLOAD_OF_THIS = "function() {" QV_CARD_HELPERS " return qvPayload(this); }";

// Moves down by 82% of the visible height, at least 700 px: a height of 1000 gives 820, while 800
// would give 656 and is raised to 700. The answer is "before|after|total height", such as
// "0|820|5000"; equal first numbers mean the position did not change. An inner scroller also gets
// a scroll event by hand, so its listeners run even when the position stayed put.
const char* const SCROLL_STEP = "function() {" QV_CARD_HELPERS QV_SCROLLER R"JS(
  const el = qvScroller();
  const target = el || qvDoc();
  const offset = () => { const t = target ? target.scrollTop : 0; return Math.round(t || window.scrollY || 0); };
  const before = offset();
  const height = target && target.clientHeight ? target.clientHeight : window.innerHeight;
  const step = Math.round(Math.max(700, 0.82 * height));
  if (!el) { window.scrollTo(0, before + step); }
  else { el.scrollTop = before + step; el.dispatchEvent(new Event('scroll', {bubbles: true})); }
  const after = offset();
  return before + '|' + after + '|' + Math.round(target ? target.scrollHeight || 0 : 0);
})JS";

// Picks its target as SCROLL_STEP does, so both act on the same element while the cards' layout is
// unchanged.
const char* const SCROLL_TOP = "function() {" QV_CARD_HELPERS QV_SCROLLER R"JS(
  const el = qvScroller();
  if (!el) { window.scrollTo(0, 0); return null; }
  el.scrollTop = 0; el.dispatchEvent(new Event('scroll', {bubbles: true})); return null;
})JS";

// A document without a body yet gives an empty text instead of an exception.
const char* const PAGE_STATE = R"JS(function() {
  return {ready: String(document.readyState || '').toLowerCase(),
          body: document.body ? (document.body.innerText || '') : ''};
})JS";

// Clicks "查看详情" on the first card whose text contains every argument given; an empty argument
// skips its test. White space is collapsed on the card side because innerText may break lines
// inside a card. False means no card or no entry was found, and true says that the click was sent,
// not that the dialog has opened.
const char* const CLICK_REVIEW_DETAIL = "function(publishTime, title, riskType) {" QV_CARD_HELPERS R"JS(
  const norm = s => String(s || '').replace(/\s+/g, ' ').trim();
  const card = qvCards().find(c => {
    const t = norm(qvText(c));
    if (publishTime && !t.includes(publishTime)) return false;
    if (title && title !== '无作品描述' && !t.includes(norm(title))) return false;
    if (riskType && !t.includes(riskType)) return false;
    return true;
  });
  if (!card) return false;
  const entry = Array.from(card.querySelectorAll('button, a, [role="button"], span, div'))
    .find(e => norm(qvText(e)) === '查看详情');
  if (!entry) return false;
  entry.scrollIntoView({block: 'center'});
  entry.click();
  return true;
})JS";

// An element counts as visible when it is displayed and larger than 100 px both ways, which rules
// out small controls whose class mentions a dialog. Reading the document of a cross-origin frame
// throws, so each frame has its own try and the others are still listed.
#define QV_DIALOG_HELPERS                                                                                    \
    "const qvVisible = e => { const v = e.ownerDocument.defaultView || window; const s = v.getComputedStyle(e);" \
    "  const b = e.getBoundingClientRect();"                                                                  \
    "  return s.display !== 'none' && s.visibility !== 'hidden' && b.width > 100 && b.height > 100; };"       \
    "const qvCandidates = doc => Array.from(doc.querySelectorAll('[role=\"dialog\"], [class]')).filter(e => {" \
    "  if (e.getAttribute('role') === 'dialog') return true; const c = String(e.getAttribute('class') || '');" \
    "  return /modal|Modal|dialog|Dialog|drawer/.test(c); });"                                                \
    "const qvInner = e => ((e.innerText !== undefined ? e.innerText : e.textContent) || '');"                \
    "const qvFrameDocs = () => { const out = []; for (let i = 0; i < window.frames.length; i++) {"           \
    "  try { const d = window.frames[i].document; if (d && d.body) out.push(d); } catch (e) {} } return out; };"

// Tries three places in turn. Wrappers contain the notice's text as well, so the smallest matching
// dialog wins: 600 by 400 beats a full-page mask. Next it climbs from a bare heading through at
// most 10 elements, until one holds both "审核结果" and "违规原因", and last it looks into the frames.
// Inner line breaks are kept because extract_review_summary splits on them; an empty string means
// no notice was found.
const char* const REVIEW_DIALOG_TEXT = "function() {" QV_DIALOG_HELPERS R"JS(
  let best = null, area = Infinity;
  for (const e of qvCandidates(document)) {
    if (!qvVisible(e) || !qvInner(e).includes('作品审核通知')) continue;
    const b = e.getBoundingClientRect();
    if (b.width * b.height < area) { best = e; area = b.width * b.height; }
  }
  if (best) { const t = qvInner(best).trim(); if (t) return t; }
  const heading = Array.from(document.querySelectorAll('body *'))
    .find(e => e.children.length === 0 && qvVisible(e) && (e.textContent || '').trim() === '作品审核通知');
  if (heading) {
    let e = heading;
    for (let i = 0; i < 10 && e; i++, e = e.parentElement) {
      const t = qvInner(e);
      if (t.includes('审核结果') && t.includes('违规原因')) return t.trim();
    }
  }
  try {
    for (const d of qvFrameDocs()) {
      const t = qvInner(d.body);
      if (t.includes('作品审核通知') && t.includes('审核结果') && t.includes('违规原因')) return t.trim();
    }
  } catch (e) {}
  return '';
})JS";

// Looks in the page's own dialog first, then in frames showing the notice. A frame without a
// labelled control falls back to a childless element in the top right corner: in a frame 600 px
// wide its right edge must lie beyond 510 and its top above 90. True is answered once something
// was clicked, without waiting for the dialog to go.
const char* const CLOSE_REVIEW_DIALOG = "function() {" QV_DIALOG_HELPERS R"JS(
  const matches = s => /关闭|close|×|✕|x/i.test(s);
  try {
    const dialog = qvCandidates(document).find(e => qvVisible(e) && qvInner(e).includes('作品审核通知'));
    if (dialog) {
      const ctl = Array.from(dialog.querySelectorAll('button, [role="button"], [class*="close"], [class*="Close"]'))
        .find(e => matches([e.getAttribute('aria-label') || '', e.getAttribute('title') || '', qvInner(e)].join(' '))
                   || /close/i.test(String(e.getAttribute('class') || '')));
      if (ctl) { ctl.click(); return true; }
    }
  } catch (e) {}
  try {
    for (const d of qvFrameDocs()) {
      if (!qvInner(d.body).includes('作品审核通知')) continue;
      const all = Array.from(d.querySelectorAll('button, [role="button"], [aria-label], [title], [class*="close"], [class*="Close"]'));
      let ctl = all.find(e => matches([e.getAttribute('aria-label') || '', e.getAttribute('title') || '', qvInner(e),
                                       String(e.getAttribute('class') || '')].join(' ')));
      if (!ctl) {
        const w = d.defaultView.innerWidth;
        ctl = Array.from(d.querySelectorAll('body *')).find(e => { if (e.children.length) return false;
          const b = e.getBoundingClientRect();
          return b.right > w - 90 && b.top < 90 && b.width > 10 && b.height > 10; });
      }
      if (ctl) { ctl.click(); return true; }
    }
  } catch (e) {}
  return false;
})JS";

}  // namespace qv::work_list_js
