#!/usr/bin/env python3
"""Draws Vantor's skin images as SVG image lists: one file per image, its states side by side
from left to right (normal, hover, pushed, disabled for buttons). Run it after changing a picture;
the SVGs are committed and compiled into the program."""
import os
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "skins")

BLUE, GREEN, RED, ORANGE = "#2385EE", "#2EAC43", "#EE0E0E", "#F5A623"
GREY, LINE, INK = "#B8C1CC", "#E1E6EE", "#333333"


def shade(hex_colour, factor):
    r, g, b = (int(hex_colour[i:i + 2], 16) for i in (1, 3, 5))
    if factor >= 0:
        r, g, b = (int(c + (255 - c) * factor) for c in (r, g, b))
    else:
        r, g, b = (int(c * (1 + factor)) for c in (r, g, b))
    return "#%02X%02X%02X" % (r, g, b)


def write(name, w, h, frames):
    """frames: list of SVG fragments, each drawn in a w x h box at the origin."""
    n = len(frames)
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
             % (w * n, h, w * n, h)]
    for i, f in enumerate(frames):
        parts.append('<g transform="translate(%d,0)">%s</g>' % (i * w, f))
    parts.append("</svg>\n")
    with open(os.path.join(OUT, name + ".svg"), "w", encoding="utf-8") as fh:
        fh.write("".join(parts))


def button4(w, h, fill, radius=None, stroke=None, text_colour=None):
    """A filled rounded button in four states."""
    r = h / 2 if radius is None else radius
    out = []
    for fill_i, op in ((fill, 1), (shade(fill, -0.10), 1), (shade(fill, -0.22), 1), ("#C9D1DB", 1)):
        s = ' stroke="%s" stroke-width="1"' % stroke if stroke else ""
        out.append('<rect x="0.5" y="0.5" width="%g" height="%g" rx="%g" fill="%s"%s/>'
                   % (w - 1, h - 1, r, fill_i, s))
    return out


def outline4(w, h, colour, radius=None):
    r = h / 2 if radius is None else radius
    out = []
    for fill_i, stroke in (("#FFFFFF", colour), (shade(colour, 0.90), colour),
                           (shade(colour, 0.80), shade(colour, -0.2)), ("#F3F5F8", "#C9D1DB")):
        out.append('<rect x="1" y="1" width="%g" height="%g" rx="%g" fill="%s" stroke="%s" '
                   'stroke-width="1.5"/>' % (w - 2, h - 2, r, fill_i, stroke))
    return out


# Device glyphs, drawn in a 24 x 24 box.
GLYPHS = {
    "system": '<rect x="3" y="4" width="18" height="12" rx="1.5" fill="none" stroke="{c}" stroke-width="2"/>'
              '<path d="M9 20h6M12 16v4" stroke="{c}" stroke-width="2" stroke-linecap="round"/>',
    "camera": '<rect x="2.5" y="6.5" width="13" height="11" rx="2" fill="none" stroke="{c}" stroke-width="2"/>'
              '<path d="M15.5 10.5l6-3.5v10l-6-3.5z" fill="{c}"/>',
    "speaker": '<path d="M3 9h4l5-4v14l-5-4H3z" fill="{c}"/>'
               '<path d="M15 8.5a5 5 0 0 1 0 7M17.5 6a8.5 8.5 0 0 1 0 12" fill="none" stroke="{c}" '
               'stroke-width="2" stroke-linecap="round"/>',
    "mic": '<rect x="8.5" y="2.5" width="7" height="12" rx="3.5" fill="{c}"/>'
           '<path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5v4M8.5 21.5h7" fill="none" stroke="{c}" '
           'stroke-width="2" stroke-linecap="round"/>',
}

TICK = '<path d="M{x0} {y0}l{a} {a}l{b} -{b}" fill="none" stroke="{c}" stroke-width="{sw}" ' \
       'stroke-linecap="round" stroke-linejoin="round"/>'


def tick(cx, cy, size, colour, sw=2.2):
    return TICK.format(x0=cx - size * 0.45, y0=cy, a=size * 0.3, b=size * 0.6, c=colour, sw=sw)


def cross(cx, cy, size, colour, sw=2.2):
    d = size / 2
    return ('<path d="M{0} {1}L{2} {3}M{2} {1}L{0} {3}" stroke="{c}" stroke-width="{sw}" '
            'stroke-linecap="round"/>').format(cx - d, cy - d, cx + d, cy + d, c=colour, sw=sw)


def tabs():
    w, h = 190, 56
    for dev in ("system", "camera", "speaker", "mic"):
        for state in (1, 2, 3, 4):
            base, accent = {1: ("#F5F7FA", "#9AA5B4"), 2: ("#EAF3FE", BLUE),
                            3: ("#FFF1F1", RED), 4: ("#EEF9F0", GREEN)}[state]
            border = {1: LINE, 2: BLUE, 3: "#F3B9B9", 4: "#A9DDB4"}[state]
            frames = []
            for k in range(4):
                fill = [base, shade(base, -0.03), shade(base, -0.07), "#F3F5F8"][k]
                acc = accent if k < 3 else "#C9D1DB"
                f = '<rect x="1" y="1" width="%d" height="%d" rx="10" fill="%s" stroke="%s" stroke-width="%s"/>' % (
                    w - 2, h - 2, fill, border if k < 3 else LINE, "2" if state == 2 else "1")
                f += '<circle cx="34" cy="28" r="18" fill="%s"/>' % acc
                f += '<g transform="translate(22,16)">%s</g>' % GLYPHS[dev].format(c="#FFFFFF")
                if state == 4 and k < 3:
                    f += '<circle cx="166" cy="28" r="10" fill="%s"/>' % GREEN + tick(167, 28, 11, "#FFFFFF", 2)
                if state == 3 and k < 3:
                    f += '<circle cx="166" cy="28" r="10" fill="%s"/>' % RED + cross(166, 28, 8, "#FFFFFF", 2)
                if state == 2 and k < 3:
                    f += ''.join('<circle cx="%d" cy="28" r="2.5" fill="%s" opacity="%s"/>' % (158 + 8 * j, BLUE, o)
                                 for j, o in enumerate(("1", "0.6", "0.3")))
                frames.append(f)
            write("tab_%s%d" % (dev, state), w, h, frames)


def main():
    os.makedirs(OUT, exist_ok=True)
    # Window backgrounds: a white card with a soft border.
    write("mask1_png", 60, 60, ['<rect x="0.5" y="0.5" width="59" height="59" rx="0" fill="#FFFFFF" stroke="#D5DCE5"/>'])
    write("mask_png", 60, 60, ['<rect x="0.5" y="0.5" width="59" height="59" rx="8" fill="#FFFFFF" stroke="#D5DCE5"/>'])
    # Close crosses.
    for name, size in (("btn_close1", 24), ("uires_vantor_close_btn", 24)):
        frames = []
        for k, (bg, c) in enumerate((("none", "#8A94A3"), ("#F1F3F6", "#333333"), ("#E3E7ED", "#111111"),
                                     ("none", "#C9D1DB"))):
            frames.append('<circle cx="12" cy="12" r="12" fill="%s"/>%s' % (bg, cross(12, 12, 9, c, 1.8)))
        write(name, size, size, frames)
    # Text buttons: the label is drawn by the button itself over these.
    write("sure_png", 120, 40, button4(120, 40, BLUE))
    write("cancle_png", 120, 40, outline4(120, 40, "#9AA5B4"))
    write("guanbi_png", 120, 40, button4(120, 40, BLUE))
    write("next_png", 140, 42, button4(140, 42, BLUE))
    write("skin_canView", 140, 42, button4(140, 42, GREEN))
    write("skin_notView", 140, 42, outline4(140, 42, RED))
    write("skin_canListen", 140, 42, button4(140, 42, GREEN))
    write("skin_notListen", 140, 42, outline4(140, 42, RED))
    write("btn_bodong", 140, 42, button4(140, 42, GREEN))
    write("btn_nobodong", 140, 42, outline4(140, 42, RED))
    write("btn_finish", 120, 40, button4(120, 40, BLUE))
    write("btn_finish2", 120, 40, button4(120, 40, BLUE))
    write("btn_again", 120, 40, outline4(120, 40, BLUE))
    # Combo box pieces.
    write("combox_list_item", 40, 34, ['<rect width="40" height="34" fill="#FFFFFF"/>',
                                       '<rect width="40" height="34" fill="#EAF3FE"/>',
                                       '<rect width="40" height="34" fill="#D6E8FD"/>'])
    write("dropdown_btn", 20, 20, ['<path d="M5 8l5 5 5-5" fill="none" stroke="%s" stroke-width="2" '
                                   'stroke-linecap="round" stroke-linejoin="round"/>' % c
                                   for c in ("#8A94A3", BLUE, shade(BLUE, -0.3))])
    write("uires_progress_thumb", 18, 18, [
        '<circle cx="9" cy="9" r="7.5" fill="#FFFFFF" stroke="%s" stroke-width="%s"/>'
        '<circle cx="9" cy="9" r="3" fill="%s"/>' % (c, sw, c)
        for c, sw in ((BLUE, 2), (BLUE, 3), (shade(BLUE, -0.25), 3), ("#C9D1DB", 2))])
    # Bars.
    write("process_bk", 40, 10, ['<rect width="40" height="10" rx="5" fill="#E6E9ED"/>'])
    write("process_green", 40, 10, ['<rect width="40" height="10" rx="5" fill="%s"/>' % GREEN])
    write("process_red", 40, 10, ['<rect width="40" height="10" rx="5" fill="%s"/>' % RED])
    write("uires_mic_energy_bk", 40, 14, ['<rect width="40" height="14" rx="7" fill="#E6E9ED"/>'])
    write("uires_mic_energy_pos", 40, 14, ['<rect width="40" height="14" rx="7" fill="%s"/>' % GREEN])
    # Camera placeholder: a muted camera on the black preview area.
    write("uires_camera_blank", 96, 72, ['<g transform="translate(24,12) scale(2)" opacity="0.55">%s</g>'
                                         % GLYPHS["camera"].format(c="#9AA5B4")])
    # Speaker play/pause check box: unchecked (playing) shows pause, checked (idle) shows play.
    frames = []
    for checked in (False, True):
        for k, c in enumerate((BLUE, shade(BLUE, -0.12), shade(BLUE, -0.25), "#C9D1DB")):
            f = '<circle cx="22" cy="22" r="21" fill="%s"/>' % c
            if checked:
                f += '<path d="M17 13l14 9-14 9z" fill="#FFFFFF"/>'
            else:
                f += '<rect x="15" y="13" width="5" height="18" rx="1.5" fill="#FFFFFF"/>' \
                     '<rect x="24" y="13" width="5" height="18" rx="1.5" fill="#FFFFFF"/>'
            frames.append(f)
    write("skn_speaker", 44, 44, frames)
    # Help pop-up pictures: a card with a title and numbered hints.
    font = 'font-family="WenQuanYi Micro Hei" '
    tips = {
        "sysinfoTips": (400, 276, "system", "网络差、电脑卡怎么办？", [
            "尽量使用有线网络，或靠近无线路由器",
            "关闭正在下载、播放视频的其他程序",
            "关闭不用的软件，释放内存和CPU",
            "重启电脑后，再做一次检测",
            "仍不理想时，请联系老师或客服"]),
        "cameraTips": (384, 181, "camera", "看不到视频画面？", [
            "检查摄像头是否插好、指示灯是否亮起",
            "在“设备选择”中换一个摄像头试试",
            "关闭其他正在使用摄像头的程序"]),
        "speakerTips": (376, 163, "speaker", "听不到声音？", [
            "检查耳机或音箱是否插好、已打开",
            "调大系统音量，或换一个扬声器试试"]),
        "micTips": (384, 130, "mic", "没能量波动？", [
            "检查麦克风是否插好、没有静音",
            "换一个麦克风设备试试"]),
    }
    for name, (w, h, dev, title, lines) in tips.items():
        f = '<rect x="0.5" y="0.5" width="%d" height="%d" rx="8" fill="#FFFFFF" stroke="#D5DCE5"/>' % (w - 1, h - 1)
        f += '<circle cx="32" cy="32" r="16" fill="%s"/><g transform="translate(22,22) scale(0.84)">%s</g>' % (
            BLUE, GLYPHS[dev].format(c="#FFFFFF"))
        f += '<text x="58" y="38" %sfont-size="17" font-weight="bold" fill="#333333">%s</text>' % (font, title)
        for i, line in enumerate(lines):
            y = 76 + i * 31
            f += '<circle cx="32" cy="%d" r="9" fill="#EAF3FE"/>' % (y - 5)
            f += '<text x="32" y="%d" %sfont-size="12" font-weight="bold" fill="%s" text-anchor="middle">%d</text>' % (
                y - 1, font, BLUE, i + 1)
            f += '<text x="52" y="%d" %sfont-size="14" fill="#555555">%s</text>' % (y, font, line)
        write(name, w, h, [f])
    write("png_page_icons", 24, 24, [GLYPHS[d].format(c=c) for d in ("system", "camera", "speaker", "mic")
                                     for c in (BLUE,)] + [GLYPHS["system"].format(c=GREY)] * 5)
    # Finish page.
    write("finish_success", 180, 130, [
        '<circle cx="90" cy="65" r="58" fill="#EEF9F0"/><circle cx="90" cy="65" r="42" fill="%s"/>%s'
        '<circle cx="22" cy="28" r="5" fill="#A9DDB4"/><circle cx="160" cy="40" r="4" fill="#A9DDB4"/>'
        '<circle cx="150" cy="108" r="6" fill="#CFEFD6"/>' % (GREEN, tick(92, 66, 40, "#FFFFFF", 7))])
    write("finish_fail", 180, 130, [
        '<circle cx="90" cy="65" r="58" fill="#FFF1F1"/><circle cx="90" cy="65" r="42" fill="%s"/>'
        '<rect x="86" y="38" width="8" height="34" rx="4" fill="#FFFFFF"/><circle cx="90" cy="86" r="5" fill="#FFFFFF"/>'
        '<circle cx="22" cy="28" r="5" fill="#F3B9B9"/><circle cx="160" cy="40" r="4" fill="#F3B9B9"/>' % ORANGE])
    write("icon_success", 22, 22, ['<circle cx="11" cy="11" r="10" fill="%s"/>%s' % (GREEN, tick(12, 11, 11, "#FFFFFF", 2))])
    write("icon_fail", 22, 22, ['<circle cx="11" cy="11" r="10" fill="%s"/>%s' % (RED, cross(11, 11, 8, "#FFFFFF", 2))])
    write("uires_warning_icon", 18, 18, ['<path d="M9 1.5l8 14.5H1z" fill="%s"/>'
                                         '<rect x="8" y="6" width="2" height="5.5" rx="1" fill="#FFFFFF"/>'
                                         '<circle cx="9" cy="13.6" r="1.2" fill="#FFFFFF"/>' % RED])
    # Program icon.
    write("ICON_LOGO", 64, 64, ['<rect width="64" height="64" rx="14" fill="%s"/>'
                                '<g transform="translate(8,8) scale(2)">%s</g>' % (BLUE, GLYPHS["system"].format(c="#FFFFFF"))])
    tabs()


if __name__ == "__main__":
    sys.exit(main())
