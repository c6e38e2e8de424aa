#!/usr/bin/python3
"""Draws loading.gif, the animation of the loading dialog: a row of dots on
the dialog's dark panel, a bright wave running through them in the green of
the progress bar. The dialog shows only the first frame, so that frame alone
must read as a finished picture.

    /usr/bin/python3 mainwindow/images/make_loading_gif.py [OUTPUT]
"""
import math
import sys

from PIL import Image, ImageDraw

WIDTH, HEIGHT = 400, 100
SCALE = 4                      # drawn large, then scaled down for smooth edges
PANEL = (25, 25, 35)           # the dialog's panel colour; becomes transparent
START, END = (0x18, 0xFA, 0x50), (0x2B, 0xFA, 0xB5)
DOTS = 7
FRAMES = 16


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def frame(phase):
    img = Image.new("RGB", (WIDTH * SCALE, HEIGHT * SCALE), PANEL)
    draw = ImageDraw.Draw(img)
    gap = WIDTH * SCALE / (DOTS + 1)
    for i in range(DOTS):
        # 0..1: how close the wave crest is to this dot
        wave = 0.5 + 0.5 * math.cos(2 * math.pi * (i / DOTS - phase))
        radius = (9 + 9 * wave) * SCALE
        colour = mix(PANEL, mix(START, END, i / (DOTS - 1)), 0.35 + 0.65 * wave)
        cx, cy = gap * (i + 1), HEIGHT * SCALE / 2
        draw.ellipse((cx - radius, cy - radius, cx + radius, cy + radius), fill=colour)
    small = img.resize((WIDTH, HEIGHT), Image.LANCZOS)
    # Whatever is close to the panel becomes the panel, and so transparent:
    # no faint box around the dots on the translucent dialog.
    pixels = small.load()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            if sum(abs(pixels[x, y][c] - PANEL[c]) for c in range(3)) < 24:
                pixels[x, y] = PANEL
    return small


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "loading.gif"
    # The crest starts on the middle dot: the still first frame is symmetric.
    frames = [frame((k / FRAMES + (DOTS // 2) / DOTS) % 1) for k in range(FRAMES)]
    # One palette for all frames, so that one index is transparent in each.
    sheet = Image.new("RGB", (WIDTH, HEIGHT * FRAMES))
    for k, f in enumerate(frames):
        sheet.paste(f, (0, HEIGHT * k))
    palette_image = sheet.quantize(colors=128, method=Image.MEDIANCUT, dither=Image.NONE)
    images = [f.quantize(palette=palette_image, dither=Image.NONE) for f in frames]
    palette = palette_image.getpalette()[: 3 * 128]
    panel = min(range(128), key=lambda k: sum((palette[3 * k + c] - PANEL[c]) ** 2 for c in range(3)))
    images[0].save(out, save_all=True, append_images=images[1:], duration=70, loop=0,
                   transparency=panel, disposal=2, optimize=False)


if __name__ == "__main__":
    main()
