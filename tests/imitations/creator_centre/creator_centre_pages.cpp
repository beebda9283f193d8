/*
 * Builds the HTML pages of the imitation as strings: login, profile, publish and work management.
 * Apart from the login page, each embeds the behaviour as the global B, then the DOM helpers and
 * the navigation, and last a script that builds its controls in the browser; that order matters,
 * since the script reads B and calls the helpers while it loads. Delays, dialogs and choices
 * happen in the browser. The publish script gathers the form in one object S, posts it to
 * /rest/publish and moves on to the work list, whose script reads /rest/works and posts deletions
 * to /rest/works/delete.
 */
#include "tests/imitations/creator_centre/creator_centre_pages.h"

namespace qv::imitation {
namespace {

// The minimum size matters as much as the look: many elements are created without text, such as
// the switch handle or the editable caption, and would otherwise collapse to a box too small to
// click. It also applies to elements that should be empty, so the spacers of the work list have to
// reset it inline. The z-index values are layered: the guide mask at 5, modals at 10 and the
// review frame at 20, set where that frame is created. The mask is only 60px high, so it covers
// the top strip and not the whole page.
const char* STYLE = R"CSS(
<style>
body { font: 14px sans-serif; margin: 0; }
div, span, button, label, h2 { display: block; min-height: 18px; min-width: 40px; padding: 2px; }
.nav { float: left; width: 150px; }
.content { margin-left: 170px; }
.modal { position: fixed; left: 30%; top: 20%; width: 400px; background: #fff; border: 1px solid #999; z-index: 10; }
.mask { position: fixed; left: 0; top: 0; right: 0; height: 60px; background: #0003; z-index: 5; }
.hidden { display: none; }
</style>
)CSS";

// The entries are plain text without links or handlers, so a click on them leads nowhere and a
// driver has to open the sections by URL. The block floats left at 150px wide, and the content's
// left margin of 170px keeps the two columns apart.
const char* NAV = R"HTML(
<div class="nav"><div>创作者服务平台</div><div>首页</div><div>发布视频</div><div>内容管理</div><div>数据中心</div></div>
)HTML";

// Wraps a finished body in a complete document. Title and body are inserted as they stand, so
// callers pass ready markup, scripts included. The style goes into the head and is therefore in
// force before the body's scripts create their first element.
std::string page(const std::string& title, const std::string& body) {
    // The charset declaration is needed because labels, button texts and the embedded JSON contain
    // raw UTF-8 Chinese text. The doctype keeps the browser in standards mode, where padding is
    // added to a stated height: an empty div with a minimum height of 18px takes up 22px.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title>" + STYLE + "</head><body>" +
           body + "</body></html>";
}

// Hands the C++ behaviour to the browser as window.B, which the page scripts read simply as B. The
// values are fixed when the page is built: a behaviour changed later reaches an open page only
// when it is loaded again. The member names are those written by to_json, so renaming one there
// means renaming its uses in the scripts too, where a missing member reads as undefined and raises
// no error by itself.
std::string behaviour_script(const CreatorBehaviour& b) {
    nlohmann::ordered_json j;
    to_json(j, b);
    // The JSON text is used directly as a JavaScript expression, so booleans, numbers, strings and
    // the collections array arrive with their own types and need no parsing in the page. dump()
    // leaves non-ASCII characters unescaped and throws if a string is not valid UTF-8.
    return "<script>window.B = " + j.dump() + ";</script>";
}

// Small DOM helpers shared by the scripted pages.
const char* HELPERS = R"JS(
<script>
function el(tag, cls, text, parent, attrs) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.appendChild(document.createTextNode(text));
  if (attrs) for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (parent) parent.appendChild(e);
  return e;
}
function chooser(multiple, accept, onFiles) {
  const input = el('input', '', null, document.body, {type: 'file', style: 'display:none'});
  if (multiple) input.multiple = true;
  if (accept) input.accept = accept;
  input.addEventListener('change', () => { const names = Array.from(input.files).map(f => f.name); input.remove(); onFiles(names); });
  input.click();
}
</script>
)JS";

}  // namespace

// The only page here that takes a single text instead of the whole behaviour. It has no navigation
// and no script, so it looks the same however long a driver waits, and nothing on it can complete
// a login.
std::string login_page_html(const std::string& variant) {
    // "redirect" selects a way of reaching this page and is not a text to show, so it falls back
    // to the default label, as does an empty variant. Any other value is displayed: "请先登录" gives a
    // page that says "请先登录" in place of "扫码登录".
    std::string text = variant == "redirect" || variant.empty() ? "扫码登录" : variant;
    // The QR code is only a div with a caption; there is no picture to scan.
    return page("创作者服务平台 - 登录",
                "<div class=\"login\"><div>欢迎来到创作者服务平台</div><div>" + text +
                    "</div><div class=\"qrcode\">请使用手机扫描二维码</div></div>");
}

// Exactly one of three contents is drawn, chosen by profile_state: the error text, the loading
// text, or the identity header. The first two are final for the page load, as no timer or retry
// replaces them. Any value other than "network_error" and "loading" counts as a working profile,
// so a misspelt state shows the header and raises no error.
std::string profile_page_html(const CreatorBehaviour& b) {
    // behaviour_script returns a std::string, and starting the chain with it is what lets the raw
    // literals be joined with +; two character pointers could not be added. The content div has to
    // come before the script, because the script looks it up by id as soon as it runs.
    std::string body = behaviour_script(b) + HELPERS + NAV + "<div class=\"content\" id=\"main-container\"></div>" +
                       R"JS(
<script>
const root = document.getElementById('main-container');
if (B.profile_state === 'network_error') { el('div', '', '网络请求错误', root); }
else if (B.profile_state === 'loading') { el('div', '', '加载中', root); }
else {
  const header = el('div', 'header', null, root);
  // The header avatar is a picture: it carries no text that could pass for a nickname.
  const avatar = el('div', 'user-info-dpd', null, header, {style: 'display:inline-block;width:32px;height:32px;border-radius:16px;background:#ccc'});
  el('div', 'nick', B.nickname, root);
  el('div', 'kid', '快手号：' + B.kwai_id, root);
  el('div', 'fans', '粉丝 ' + B.followers.replace(/([0-9.]+)/, '$1 '), root);
  let pop = null;
  avatar.addEventListener('click', () => {
    if (pop) { pop.remove(); pop = null; return; }
    pop = el('div', 'user-info-popper', null, header);
    el('div', 'user-name', B.nickname, pop);
    el('div', 'user-kwai-id', '快手号：' + B.kwai_id, pop);
    el('div', 'user-cnt__item', '关注 12', pop);
    el('div', 'user-cnt__item', B.followers + ' 粉丝', pop);
  });
}
</script>)JS";
    // The popover is built on the first click on the avatar and removed on the second, so its
    // texts are absent from the DOM until then, not merely hidden. It is attached to the header
    // and not to the avatar, so a click inside it does not bubble to the avatar and close it. The
    // follower count is written in two ways on purpose of variety in the text: "1.2万" becomes "粉丝
    // 1.2 万" in the page, where the replace puts a space after the digits, and "1.2万 粉丝" in the
    // popover.
    return page("创作者服务平台", body);
}

// S keeps the form's choices across redraws: each render function empties its own area and builds
// it again, so one section can be redrawn alone after a choice. Switching tabs redraws them all;
// the chosen video and images survive in S, while the caption lives only in its editable field and
// starts empty again. touch() marks the form as edited, which the beforeunload handler checks. In
// the location section a delay of 0 offers the city at once, a positive one after that time, and a
// negative one never, so "获取定位中" stays.
std::string publish_page_html(const CreatorBehaviour& b) {
    // Choosing a video sets S.uploading and a timer: with upload_ms 1500 the label goes after 1.5
    // seconds, with -1 no timer is set and submitting stays refused. A new choice clears the old
    // timer, so an earlier upload cannot end a later one. renderUpload draws the label again
    // because emptying the area removed it. Images start no upload. In the caption, "#猫" offers
    // "猫", "猫挑战" and "猫日常"; a click replaces the typed word and adds a space. The suggestions
    // cancel mousedown so that the caption keeps the focus.
    std::string body = behaviour_script(b) + HELPERS + NAV + R"HTML(
<div class="content" id="main-container">
  <div class="tabs"><div id="tab-video">上传视频</div><div id="tab-photo">上传图文</div></div>
  <div id="upload-area"></div>
  <div id="guide-area"></div>
  <div id="editor-area"></div>
  <div id="cover-area"></div>
  <div id="music-area"></div>
  <div id="mount-area"></div>
  <div id="hot-area"></div>
  <div id="decl-area"></div>
  <div id="coll-area"></div>
  <div id="loc-area"></div>
  <div id="sched-area"></div>
  <div id="toast"></div>
  <div class="actions"><button id="submit" class="ant-btn ant-btn-primary">发布</button><button>取消</button></div>
</div>
)HTML" + R"JS(
<script>
const S = {mode: 'video', video: '', images: [], cover: '', pk_cover: '', pk_on: false, mount_kind: '', mount_value: '',
  hot_topic: '', declaration: '', location_city: '', location: '', schedule_mode: '立即发布', schedule_time: '',
  music: '', collection: '', uploading: false, touched: false};
const $ = id => document.getElementById(id);
function touch() { S.touched = true; }
window.addEventListener('beforeunload', e => {
  if (B.leave_confirm && S.touched && !S.submitted) { e.preventDefault(); e.returnValue = '离开后内容不会保存'; }
});
function toast(t) { $('toast').textContent = t; }

// Upload of the media; "_phone-label" stays while the upload runs.
let uploadTimer = null;
function startUpload() {
  S.uploading = true; touch();
  document.querySelectorAll('[class^="_phone-label"]').forEach(e => e.remove());
  el('div', '_phone-label_u7', '上传中 0%', $('upload-area'));
  clearTimeout(uploadTimer);
  if (B.upload_ms >= 0) uploadTimer = setTimeout(() => {
    S.uploading = false;
    document.querySelectorAll('[class^="_phone-label"]').forEach(e => e.remove());
  }, B.upload_ms);
}
function renderUpload() {
  const area = $('upload-area'); area.textContent = '';
  if (S.mode === 'video') {
    const icon = el('div', '_upload-icon_k2x9', S.video ? '更换视频' : '上传视频', area);
    icon.addEventListener('click', () => chooser(false, 'video/*', names => { S.video = names[0] || ''; startUpload(); renderUpload(); }));
    if (S.video) el('div', 'file-name', S.video, area);
  } else {
    const pick = el('div', 'image-upload', '上传图片', area);
    pick.addEventListener('click', () => chooser(true, 'image/*', names => { S.images = names; touch(); renderUpload(); }));
    if (S.images.length) el('div', 'file-name', S.images.join('，'), area);
    // Step recovery of the caption looks for the video icon in photo mode too.
    const icon = el('div', '_upload-icon_k2x9', '重新上传', area);
    icon.addEventListener('click', () => chooser(true, 'image/*', names => { S.images = names; touch(); renderUpload(); }));
  }
  if (S.uploading) el('div', '_phone-label_u7', '上传中', area);
}

// Caption with topic suggestions.
let desc = null;
function renderEditor() {
  const area = $('editor-area'); area.textContent = '';
  if (B.onboarding && !S.guideDone) {
    const mask = el('div', 'mask', null, $('guide-area'));
    const skip = el('button', 'guide-skip', '跳过', mask, {'aria-label': 'Skip'});
    skip.addEventListener('click', () => { S.guideDone = true; mask.remove(); renderEditor(); });
    return;
  }
  el('div', 'label', '作品描述', area);
  desc = el('div', '_description_p4q1', null, area, {contenteditable: 'true'});
  const topics = el('div', 'topic-list', null, area);
  desc.addEventListener('input', () => {
    touch();
    topics.textContent = '';
    const m = /#([^#\s]+)$/.exec(desc.innerText.replace(/\u00a0/g, ' '));
    if (!m || !B.topic_suggestions) return;
    [m[1], m[1] + '挑战', m[1] + '日常'].forEach(word => {
      const item = el('div', '_topic-item_t8', '#' + word, topics);
      item.addEventListener('mousedown', e => e.preventDefault());
      item.addEventListener('click', () => {
        const text = desc.innerText.replace(/\u00a0/g, ' ');
        desc.textContent = text.slice(0, text.length - m[0].length) + '#' + word + ' ';
        topics.textContent = '';
        const sel = window.getSelection(); sel.selectAllChildren(desc); sel.collapseToEnd();
      });
    });
  });
}

function modal(title) {
  const m = el('div', 'modal', null, document.body);
  el('div', 'modal-title', title, m);
  return m;
}
// Cover editor: "上传封面" reveals "_upload-tip_", "确认" closes the dialog.
function coverDialog(title, onDone) {
  const m = modal(title);
  let chosen = '';
  const tab = el('div', 'cover-tab', '上传封面', m);
  tab.addEventListener('click', () => {
    if (m.querySelector('[class^="_upload-tip_"]')) return;
    const tip = el('div', '_upload-tip_c3', '点击上传图片', m);
    tip.addEventListener('click', () => chooser(false, 'image/*', names => { chosen = names[0] || ''; el('div', 'file-name', chosen, m); }));
  });
  const ok = el('button', 'ant-btn', '确认', m);
  ok.addEventListener('click', () => { onDone(chosen); m.remove(); });
}
function renderCovers() {
  const area = $('cover-area'); area.textContent = '';
  if (S.mode === 'video') {
    el('div', 'label', '封面设置', area);
    const full = el('div', '_cover-full-editor_e5', '编辑横封面', area);
    full.addEventListener('click', () => { if (!document.querySelector('.modal')) coverDialog('横封面', n => { S.cover = n; touch(); }); });
    const row = el('div', 'pk-row', null, area);
    el('div', 'label', 'PK封面', row);
    const sw = el('button', S.pk_on ? 'ant-switch ant-switch-checked' : 'ant-switch', null, row);
    el('div', 'ant-switch-handle', null, sw);
    sw.addEventListener('click', () => { S.pk_on = !S.pk_on; renderCovers(); });
    if (S.pk_on) {
      const pk = el('div', '_pk-upload-icon_r1', '上传竖封面', row);
      pk.addEventListener('click', () => { if (!document.querySelector('.modal')) coverDialog('竖封面', n => { S.pk_cover = n; touch(); }); });
    }
  } else {
    el('div', 'label', '封面设置', area);
    const box = el('div', 'content-upload-new', null, area);
    const inner = el('div', '', null, el('div', '', null, box));
    const opener = el('div', 'cover-opener', '设置封面', inner);
    opener.addEventListener('click', () => {
      if (document.querySelector('.photo-cover')) return;
      const m = modal('设置封面'); m.classList.add('photo-cover');
      let chosen = '';
      const up = el('div', 'semi-upload upload-cover', '选择封面图片', m);
      up.addEventListener('click', () => chooser(false, 'image/*', names => {
        chosen = names[0] || '';
        el('div', 'file-name', chosen, m);
        const buttons = el('div', 'buttons-x2', null, m);
        const labels = B.done_button_second ? ['取消', '完成'] : ['完成', '取消'];
        labels.forEach(t => {
          const b = el('button', 'semi-button', t, buttons);
          b.addEventListener('click', () => { if (t === '完成') S.cover = chosen; m.remove(); });
        });
      }));
    });
  }
}

// Music: the second "添加音乐" opens the drawer; "添加" adds a track and removes the drawer.
function openDrawer() {
  if (document.querySelector('[class^="_drawer-main_"]')) return;
  // A click on the drawer lands on its middle: keep the tracks above it, so that such a click adds nothing.
  const d = el('div', '_drawer-main_d1 modal', null, document.body, {style: 'height: 400px'});
  const search = el('input', 'music-search', null, d, {placeholder: '搜索音乐'});
  const list = el('div', 'music-list', null, d, {style: 'height: 140px; overflow-y: auto'});
  el('div', 'music-library', '音乐库', d, {style: 'height: 200px'});
  const fill = word => {
    list.textContent = '';
    for (let i = 0; i < B.music_count; ++i) {
      const name = (word ? word + ' ' : '热门歌曲') + (i + 1);
      const row = el('div', 'music-row', null, list);
      el('div', '_info_m' + i, name, row);
      const add = el('button', 'music-add', '添加', row);
      add.addEventListener('click', () => { S.music = name; touch(); d.remove(); renderMusic(); });
    }
  };
  search.addEventListener('input', () => fill(search.value.trim()));
  fill('');
}
function renderMusic() {
  const area = $('music-area'); area.textContent = '';
  el('div', 'label', '配乐', area);
  el('div', 'music-entry', '添加音乐', area);  // the video's own entry; does nothing here
  if (S.mode === 'photo') {
    const second = el('div', 'music-entry', '添加音乐', area);
    second.addEventListener('click', openDrawer);
  }
  if (S.music) el('div', 'music-chosen', '已选音乐：' + S.music, area);
}

// Author services ("挂载").
function renderMount() {
  const area = $('mount-area'); area.textContent = '';
  el('div', 'label', '作者服务', area);
  const sel = el('div', 'service-select', S.mount_kind || '选择服务类型', area);
  if (S.mount_kind) el('div', 'service-hint', '选择服务类型', area);
  const open = () => {
    if (area.querySelector('.service-options')) return;
    const opts = el('div', 'service-options', null, area);
    ['关联小程序', '关联商品', '关联推广任务', '关联变现任务'].forEach(k => {
      const o = el('div', 'service-option', k, opts, {'aria-label': k});
      o.addEventListener('click', () => { S.mount_kind = k; touch(); renderMount(); });
    });
  };
  sel.addEventListener('click', open);
  area.querySelectorAll('.service-hint').forEach(h => h.addEventListener('click', open));
  if (S.mount_kind === '关联小程序') {
    const box = el('div', 'mini-box', null, area);
    const ph = el('span', 'mini-placeholder', '粘贴小程序链接获得更多收入', box);
    const input = el('input', 'mini-input', null, box);
    input.value = S.mount_value;
    ph.addEventListener('click', () => input.focus());
    ph.addEventListener('mousedown', e => { e.preventDefault(); input.focus(); });
    input.addEventListener('input', () => {
      box.querySelectorAll('.ant-spin-container').forEach(c => c.remove());
      if (!input.value) return;
      const c = el('div', 'ant-spin-container', null, box);
      const holder = el('div', 'rc-virtual-list-holder', '小程序：' + input.value, c);
      holder.addEventListener('click', () => { S.mount_value = input.value; touch(); c.remove(); });
    });
  }
}

// Hot topic: a placeholder that hands focus to its search input; results in "ant-spin-container".
function renderHot() {
  const area = $('hot-area'); area.textContent = '';
  el('div', 'label', '关联热点', area);
  const box = el('div', 'hot-box', null, area);
  const ph = el('span', 'hot-placeholder', '输入你想关联的热点', box);
  const input = el('input', 'hot-input', null, box);
  ph.addEventListener('mousedown', e => { e.preventDefault(); input.focus(); });
  ph.addEventListener('click', () => input.focus());
  input.addEventListener('input', () => {
    box.querySelectorAll('.ant-spin-container').forEach(c => c.remove());
    if (!input.value) return;
    const c = el('div', 'ant-spin-container', null, box);
    [input.value, input.value + '最新进展'].forEach(t => {
      const item = el('div', 'ant-select-item ant-select-item-option ant-select-item-option-active', t, c);
      item.addEventListener('click', () => { S.hot_topic = t; touch(); c.remove(); el('div', 'hot-chosen', '已关联：' + t, area); });
    });
  });
}

// Collection: "请选择合集" opens the account's collections with a search field; a click chooses one.
function renderColl() {
  const area = $('coll-area'); area.textContent = '';
  el('div', 'label', '合集', area);
  const entry = el('div', 'coll-select', S.collection ? '已选合集：' + S.collection : '请选择合集', area);
  entry.addEventListener('click', () => {
    if (area.querySelector('.coll-options')) return;
    const box = el('div', 'coll-options', null, area);
    const search = el('input', 'coll-search', null, box, {placeholder: '搜索合集'});
    const list = el('div', 'coll-list', null, box);
    const draw = () => {
      list.textContent = '';
      B.collections.filter(n => n.includes(search.value.trim())).forEach(n => {
        const o = el('div', 'coll-option', n, list);
        o.addEventListener('click', () => { S.collection = n; touch(); renderColl(); });
      });
    };
    search.addEventListener('input', draw);
    draw();
  });
}

function renderDecl() {
  const area = $('decl-area'); area.textContent = '';
  el('div', 'label', '作者声明', area);
  const sel = el('div', 'decl-select', '为作品添加补充说明', area);
  if (S.declaration) el('div', 'decl-chosen', '已声明：' + S.declaration, area);
  sel.addEventListener('click', () => {
    if (area.querySelector('.decl-options')) return;
    const opts = el('div', 'decl-options', null, area);
    ['无需添加作者声明', '内容由AI生成', '内容为个人观点或见解', '内容含营销推广信息', '虚构演绎，仅供娱乐']
      .filter(t => B.declaration_none_option || t !== '无需添加作者声明')
      .forEach(t => {
        const o = el('div', 'decl-option', t, opts, {label: t});
        o.addEventListener('click', () => { S.declaration = t; touch(); renderDecl(); });
      });
  });
}

// Location: a cascader that first shows "获取定位中", then a detailed-address search.
function renderLoc() {
  const area = $('loc-area'); area.textContent = '';
  el('div', 'label', '添加地点', area);
  const sel = el('div', 'loc-select', S.location_city || '请选择所在地区', area);
  if (S.location_city) el('div', 'loc-hint', '请选择所在地区', area);
  const open = () => {
    if (area.querySelector('.ant-cascader-menus')) return;
    const menus = el('div', 'ant-cascader-menus', null, area);
    const item = el('div', 'ant-cascader-menu-item-content', '获取定位中', menus);
    const ready = () => {
      item.textContent = '杭州市';
      item.addEventListener('click', () => { S.location_city = '杭州市'; touch(); renderLoc(); });
    };
    if (B.location_delay_ms > 0) setTimeout(ready, B.location_delay_ms); else if (B.location_delay_ms === 0) ready();
  };
  sel.addEventListener('click', open);
  area.querySelectorAll('.loc-hint').forEach(h => h.addEventListener('click', open));
  if (!S.location_city) return;
  const closed = 'ant-select ant-select-single ant-select-allow-clear ant-select-show-arrow ant-select-show-search';
  const open_ = 'ant-select ant-select-focused ant-select-single ant-select-allow-clear ant-select-show-arrow ant-select-open ant-select-show-search';
  const box = el('div', closed, null, area);
  const ph = el('span', 'loc-placeholder', '请输入视频详细地址，让同城老铁看见你', box);
  const input = el('input', 'loc-input', null, box);
  ph.addEventListener('mousedown', e => { e.preventDefault(); input.focus(); });
  ph.addEventListener('click', () => input.focus());
  input.addEventListener('input', () => {
    box.querySelectorAll('.loc-options').forEach(c => c.remove());
    if (!input.value) { box.className = closed; return; }
    box.className = open_;
    const opts = el('div', 'loc-options', null, box);
    [input.value, input.value + '(东门)', input.value + '附近'].forEach(t => {
      const o = el('div', 'ant-select-item ant-select-item-option', t, opts);
      o.addEventListener('click', () => { S.location = t; touch(); box.className = closed; opts.remove(); el('div', 'loc-chosen', '已选地点：' + t, area); });
    });
  });
}

// Publish time: "定时发布" shows the date-time field; the picker's OK button commits the typed text.
function renderSched() {
  const area = $('sched-area'); area.textContent = '';
  el('div', 'label', '发布设置', area);
  ['立即发布', '定时发布'].forEach(t => {
    const r = el('label', 'ant-radio-wrapper' + (S.schedule_mode === t ? ' ant-radio-wrapper-checked' : ''), t, area);
    r.addEventListener('click', () => { S.schedule_mode = t; touch(); renderSched(); });
  });
  if (S.schedule_mode !== '定时发布') return;
  const input = el('input', 'ant-picker-input', null, area, {placeholder: '选择日期时间'});
  input.value = S.schedule_time;
  const openPicker = () => {
    if (area.querySelector('.ant-picker-dropdown')) return;
    const drop = el('div', 'ant-picker-dropdown', null, area);
    el('div', 'ant-picker-panel', '日期面板', drop);
    const ok = el('button', 'ant-btn ant-btn-primary ant-btn-sm', '确定', drop);
    ok.addEventListener('mousedown', e => e.preventDefault());
    ok.addEventListener('click', () => { S.schedule_time = input.value; touch(); drop.remove(); });
  };
  input.addEventListener('focus', openPicker);
  input.addEventListener('click', openPicker);
}

function renderAll() { renderUpload(); renderEditor(); renderCovers(); renderMusic(); renderMount(); renderHot(); renderDecl(); renderColl(); renderLoc(); renderSched(); }
$('tab-video').addEventListener('click', () => { if (S.mode !== 'video') { S.mode = 'video'; renderAll(); } });
$('tab-photo').addEventListener('click', () => { if (S.mode !== 'photo') { S.mode = 'photo'; renderAll(); } });

$('submit').addEventListener('click', () => {
  if (S.mode === 'video' && !S.video) { toast('请先上传视频'); return; }
  if (S.mode === 'photo' && !S.images.length) { toast('请先上传图片'); return; }
  if (S.uploading) { toast('视频上传中，请稍后发布'); return; }
  const post = {mode: S.mode, video: S.video, images: S.images, description: desc ? desc.innerText.replace(/\u00a0/g, ' ') : '',
    cover: S.cover, pk_cover: S.pk_on ? S.pk_cover : '', mount_kind: S.mount_kind, mount_value: S.mount_value,
    hot_topic: S.hot_topic, declaration: S.declaration, location_city: S.location_city, location: S.location,
    schedule_mode: S.schedule_mode, schedule_time: S.schedule_time, music: S.music};
  if (S.collection) post.collection = S.collection;
  S.submitted = true;
  fetch('/rest/publish', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(post)})
    .then(r => { if (!r.ok) throw new Error('HTTP ' + r.status); location.href = '/article/manage/video'; })
    .catch(e => { S.submitted = false; toast('发布失败：' + e.message); });
});
renderAll();
</script>)JS";
    // Submitting stops with a toast if the current mode's media is missing or an upload still
    // runs. pk_cover is sent blank unless the PK switch is on, and the caption is read from its
    // field with no-break spaces turned into plain ones. Typed text counts only once committed:
    // the schedule time by "确定", the location, hot topic and mini-program link by a click on a
    // suggestion. S.submitted is set before the request so that the beforeunload dialog does not
    // hold up the redirect; a failed request clears it again, and the form can be sent once more.
    return page("发布作品 - 创作者服务平台", body);
}

// Fetches the works as a JSON array and redraws the whole list from the answer. list_loading_ms
// governs the first request only: 0 sends it at once, 2000 after two seconds, and a negative value
// never, so "加载中" stays. After a confirmed deletion load() runs directly, without that wait. A
// failed request, or an answer that is not JSON, replaces the list with "网络请求错误". Publishing times
// come in seconds and are multiplied by 1000 because Date takes milliseconds. The "day" format
// leaves month and day unpadded, while the others pad them to two digits.
std::string manage_page_html(const CreatorBehaviour& b) {
    // With virtual_window above 0, draw() counts in rows of 300px. For 10 works, a window of 3 and
    // scrollTop 950, first is min(3, 7) = 3 and last is 6: the works at indexes 3 to 5 get cards,
    // between spacers of 900px and 1200px. The cap of 7 keeps the window full at the end of the
    // list; with fewer works than the window, first stays 0. Each scroll event discards the cards
    // and builds new ones, so a driver must not hold on to a card while scrolling.
    std::string body = behaviour_script(b) + HELPERS + NAV + R"HTML(
<div class="content" id="main-container"><div><div><div><div><h2 id="heading"></h2></div></div><div id="list"></div></div></div></div>
)HTML" + R"JS(
<script>
document.getElementById('heading').textContent = B.heading_text;
const list = document.getElementById('list');
const pad = n => String(n).padStart(2, '0');
function dateText(sec) {
  const d = new Date(sec * 1000);
  if (B.date_format === 'second') return d.getFullYear() + '.' + pad(d.getMonth() + 1) + '.' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  if (B.date_format === 'day') return d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}
function render(works) {
  list.textContent = '';
  el('div', 'title', '作品管理', list);
  el('div', 'tab', '全部作品', list);
  if (!works.length) { el('div', 'empty', B.empty_text, list); return; }
  el('div', 'count', B.count_spaced ? '共 ' + works.length + ' 个作品' : '共' + works.length + '个作品', list);
  const scroller = el('div', 'video-list', null, list);
  const card = w => {
    const c = el('div', 'video-card-content-a1', null, null, B.virtual_window > 0 ? {style: 'height: 300px; overflow: hidden'} : null);
    if (w.has_link) el('div', 'info-title-text-b2', w.title, el('a', 'video-link', null, c, {href: '/short-video/' + w.id + '?source=manage'}));
    else el('div', 'info-title-text-b2', w.title, c);
    const status = el('div', 'info-op-left-c3', null, c);
    el('span', 'status-text', w.status, status);
    if (w.notice) el('span', 'detail-entry', '查看详情', status).addEventListener('click', () => openNotice(w));
    el('div', 'info-date', dateText(w.published_at), c);
    if (w.pinned) el('div', 'pin', '置顶', c);
    if (w.deletable) el('div', 'op', '删除作品', c).addEventListener('click', () => askDelete(w));
    ['编辑作品', '设置权限', '作品置顶'].forEach(t => el('div', 'op', t, c));
    ['播放 0', '点赞 0', '评论 0', '分享 0'].forEach(t => el('div', 'stat', t, c));
    return c;
  };
  if (!(B.virtual_window > 0)) { works.forEach(w => scroller.appendChild(card(w))); return; }
  // A virtual list: only the cards around the scroll position exist, between two spacers of the others' height.
  scroller.setAttribute('style', 'height: 600px; overflow-y: auto');
  const draw = () => {
    const first = Math.min(Math.floor(scroller.scrollTop / 300), Math.max(0, works.length - B.virtual_window));
    const last = Math.min(works.length, first + B.virtual_window);
    scroller.textContent = '';
    el('div', 'spacer', null, scroller, {style: 'height: ' + first * 300 + 'px; padding: 0; min-height: 0'});
    works.slice(first, last).forEach(w => scroller.appendChild(card(w)));
    el('div', 'spacer', null, scroller, {style: 'height: ' + (works.length - last) * 300 + 'px; padding: 0; min-height: 0'});
  };
  scroller.addEventListener('scroll', draw);
  draw();
}
// The review notice behind "查看详情": a modal of the page, or a same-origin frame whose only close control
// is an unlabelled icon in its top right corner.
function openNotice(w) {
  setTimeout(() => {
    if (B.notice_variant === 'frame') {
      const f = el('iframe', 'review-frame', null, document.body,
                   {style: 'position: fixed; left: 25%; top: 10%; width: 480px; height: 360px; background: #fff; z-index: 20'});
      const lines = w.notice.split('\n').map(t => '<div>' + t.replace(/[&<>]/g, ch => ({'&': '&amp;', '<': '&lt;', '>': '&gt;'})[ch]) + '</div>').join('');
      f.srcdoc = '<!doctype html><html><head><meta charset="utf-8"></head><body style="margin: 0; padding: 24px">' +
        '<i class="icon" style="position: absolute; right: 8px; top: 8px; width: 16px; height: 16px; display: block; background: #999"></i>' +
        lines + '</body></html>';
      f.addEventListener('load', () => {
        f.contentDocument.querySelector('.icon').addEventListener('click', () => f.remove());
      });
      return;
    }
    const d = el('div', 'review-modal modal', null, document.body, {role: 'dialog'});
    el('button', 'close-btn', '×', d, {'aria-label': 'Close'}).addEventListener('click', () => d.remove());
    w.notice.split('\n').forEach(t => el('div', 'notice-line', t, d));
  }, B.notice_delay_ms);
}
function askDelete(w) {
  if (B.delete_mode === 'no_dialog') return;
  const d = el('div', 'confirm-dialog modal', null, document.body, {role: 'dialog'});
  el('div', 'confirm-text', '删除后作品将无法恢复，是否继续？', d);
  el('button', 'cancel', '取消', d).addEventListener('click', () => d.remove());
  el('button', 'ok', '确定', d).addEventListener('click', () => {
    fetch('/rest/works/delete', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({id: w.id})})
      .then(() => { d.remove(); load(); });
  });
}
el('div', 'loading', '加载中', list);
const load = () => fetch('/rest/works').then(r => r.json()).then(render).catch(e => { list.textContent = '网络请求错误'; });
if (B.list_loading_ms < 0) {} else if (B.list_loading_ms > 0) setTimeout(load, B.list_loading_ms); else load();
</script>)JS";
    // For deletion the page itself tells only "no_dialog" apart; otherwise it posts the id, and
    // the reloaded list shows whether the work is gone. The reload follows an answer of any HTTP
    // status, since fetch rejects only when the request itself fails, in which case the dialog
    // stays open. In the frame variant the notice is escaped because it becomes part of an HTML
    // string, whereas el() makes text nodes. The icon's handler is attached on the frame's load
    // event, as the icon does not exist earlier; a srcdoc frame shares the page's origin, which
    // gives access to contentDocument.
    return page("作品管理 - 创作者服务平台", body);
}

}  // namespace qv::imitation
