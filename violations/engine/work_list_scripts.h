#pragma once
// The page scripts of the work-management page. Each is a function declaration; whatever page text a script
// needs (a title, a time, a risk type) is handed to it as a call argument, never written into its source.
namespace qv::work_list_js {

// () → [{text, title, status, href}] for every rendered card in page order.
extern const char* const CARD_PAYLOADS;
// this = one card element; () → {text, title, status, href} read by the same rules.
extern const char* const CARD_PAYLOAD_OF_THIS;
// () → "before|after|scrollHeight" after one step of the list's scroller.
extern const char* const SCROLL_STEP;
// () → nothing; the list's scroller back at its top.
extern const char* const SCROLL_TOP;
// () → {ready, body}: the document's ready state and the body's rendered text.
extern const char* const PAGE_STATE;
// (publishTime, title, riskType) → true when the matching card's "查看详情" entry was clicked.
extern const char* const CLICK_REVIEW_DETAIL;
// () → the open review notice's text (the page's, else a frame's), or "".
extern const char* const REVIEW_DIALOG_TEXT;
// () → true when a close control of the notice was clicked.
extern const char* const CLOSE_REVIEW_DIALOG;

}  // namespace qv::work_list_js
