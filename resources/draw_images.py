#!/usr/bin/python3
"""Draws the launcher's images (original flat artwork) into this folder.

Run it again after changing a drawing: /usr/bin/python3 resources/draw_images.py
Every image is drawn four times larger and scaled down, for smooth edges.
"""
import math
import os

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
SCALE = 4

WHITE = (255, 255, 255, 255)
GREEN = (34, 197, 94, 255)
DARK_GREEN = (22, 163, 74, 255)
RED = (239, 68, 68, 255)
DARK = (30, 30, 46, 255)
INDIGO = (99, 102, 241, 255)
BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def canvas(width, height):
    image = Image.new("RGBA", (width * SCALE, height * SCALE), (0, 0, 0, 0))
    return image, ImageDraw.Draw(image)


def finish(image, width, height, name):
    image.resize((width, height), Image.LANCZOS).save(os.path.join(HERE, name))


def box(x0, y0, x1, y1):
    """A box given in output pixels, in canvas pixels."""
    return [x0 * SCALE, y0 * SCALE, x1 * SCALE, y1 * SCALE]


def emblem(draw, x, y, size):
    """The community's mark: a green shield with a white V."""
    s = size * SCALE
    x, y = x * SCALE, y * SCALE
    shield = [(x, y), (x + s, y), (x + s, y + s * 0.55), (x + s / 2, y + s), (x, y + s * 0.55)]
    draw.polygon(shield, fill=GREEN)
    draw.polygon([(x + s * 0.08, y + s * 0.06), (x + s * 0.92, y + s * 0.06), (x + s * 0.92, y + s * 0.2),
                  (x + s * 0.08, y + s * 0.2)], fill=DARK_GREEN)
    w = s * 0.11
    draw.line([(x + s * 0.25, y + s * 0.28), (x + s / 2, y + s * 0.78), (x + s * 0.75, y + s * 0.28)],
              fill=WHITE, width=int(w), joint="curve")


def logo():
    width, height = 169, 55
    image, draw = canvas(width, height)
    emblem(draw, 3, 8, 38)
    # The largest bold type that fits "Vendramoria" beside the emblem.
    size = 30
    while True:
        font = ImageFont.truetype(BOLD_FONT, size * SCALE)
        if draw.textlength("Vendramoria", font=font) <= (width - 47) * SCALE:
            break
        size -= 1
    x, y = 45 * SCALE, 27 * SCALE
    draw.text((x, y), "Vendra", font=font, fill=WHITE, anchor="lm")
    draw.text((x + draw.textlength("Vendra", font=font), y), "moria", font=font, fill=GREEN, anchor="lm")
    finish(image, width, height, "logolarge.png")


def web(size):
    image, draw = canvas(size, size)
    m, w = size * 0.1, max(2, size // 14) * SCALE
    draw.ellipse(box(m, m, size - m, size - m), outline=WHITE, width=w)
    draw.ellipse(box(size * 0.33, m, size * 0.67, size - m), outline=WHITE, width=w)
    c = size / 2 * SCALE
    draw.line([(m * SCALE, c), ((size - m) * SCALE, c)], fill=WHITE, width=w)
    for t in (0.3, 0.7):
        y = size * t * SCALE
        half = math.sqrt(max(0.0, (size / 2 - m) ** 2 - (size / 2 - size * t) ** 2)) * SCALE
        draw.line([(c - half, y), (c + half, y)], fill=WHITE, width=w)
    finish(image, size, size, "web.png")


def chat(size):
    """A rounded speech bubble with two eyes, for the community's chat."""
    image, draw = canvas(size, size)
    draw.rounded_rectangle(box(size * 0.08, size * 0.18, size * 0.92, size * 0.74), radius=size * 0.2 * SCALE,
                           fill=INDIGO)
    draw.polygon([(size * 0.3 * SCALE, size * 0.7 * SCALE), (size * 0.5 * SCALE, size * 0.7 * SCALE),
                  (size * 0.26 * SCALE, size * 0.9 * SCALE)], fill=INDIGO)
    for cx in (0.36, 0.64):
        draw.ellipse(box(size * (cx - 0.08), size * 0.38, size * (cx + 0.08), size * 0.54), fill=WHITE)
    finish(image, size, size, "discord.png")


def camera(size):
    image, draw = canvas(size, size)
    w = max(2, size // 12) * SCALE
    pink = (236, 72, 153, 255)
    draw.rounded_rectangle(box(size * 0.1, size * 0.1, size * 0.9, size * 0.9), radius=size * 0.25 * SCALE,
                           outline=pink, width=w)
    draw.ellipse(box(size * 0.3, size * 0.3, size * 0.7, size * 0.7), outline=pink, width=w)
    draw.ellipse(box(size * 0.63, size * 0.23, size * 0.73, size * 0.33), fill=pink)
    finish(image, size, size, "instagram.png")


def social_f(size):
    image, draw = canvas(size, size)
    blue = (59, 130, 246, 255)
    draw.rounded_rectangle(box(size * 0.1, size * 0.1, size * 0.9, size * 0.9), radius=size * 0.18 * SCALE, fill=blue)
    font = ImageFont.truetype(BOLD_FONT, int(size * 0.72 * SCALE))
    draw.text((size * 0.56 * SCALE, size * 0.56 * SCALE), "f", font=font, fill=WHITE, anchor="mm")
    finish(image, size, size, "facebook.png")


def play_video(size):
    image, draw = canvas(size, size)
    draw.rounded_rectangle(box(size * 0.06, size * 0.2, size * 0.94, size * 0.8), radius=size * 0.16 * SCALE,
                           fill=RED)
    draw.polygon([(size * 0.41 * SCALE, size * 0.36 * SCALE), (size * 0.41 * SCALE, size * 0.64 * SCALE),
                  (size * 0.65 * SCALE, size * 0.5 * SCALE)], fill=WHITE)
    finish(image, size, size, "youtube.png")


def note(size):
    """A musical note with a cyan and a red shadow."""
    image, draw = canvas(size, size)
    for dx, colour in ((-0.03, (34, 211, 238, 255)), (0.03, (244, 63, 94, 255)), (0.0, WHITE)):
        o = size * dx
        draw.ellipse(box(size * 0.2 + o, size * 0.56 + o, size * 0.5 + o, size * 0.86 + o), fill=colour)
        draw.rectangle(box(size * 0.42 + o, size * 0.12 + o, size * 0.5 + o, size * 0.72 + o), fill=colour)
        draw.pieslice(box(size * 0.42 + o, size * 0.0 + o, size * 0.8 + o, size * 0.38 + o), 90, 180, fill=colour)
        draw.ellipse(box(size * 0.54 + o, size * 0.1 + o, size * 0.7 + o, size * 0.26 + o), fill=(0, 0, 0, 0))
    finish(image, size, size, "tiktok.png")


def minimize(size):
    image, draw = canvas(size, size)
    draw.rounded_rectangle(box(size * 0.28, size * 0.47, size * 0.72, size * 0.55), radius=size * 0.04 * SCALE,
                           fill=WHITE)
    finish(image, size, size, "minimize.png")


def close(size):
    image, draw = canvas(size, size)
    w = int(size * 0.08 * SCALE)
    a, b = size * 0.32 * SCALE, size * 0.68 * SCALE
    draw.line([(a, a), (b, b)], fill=WHITE, width=w)
    draw.line([(a, b), (b, a)], fill=WHITE, width=w)
    finish(image, size, size, "close.png")


def bell(size):
    image, draw = canvas(size, size)
    draw.pieslice(box(size * 0.22, size * 0.14, size * 0.78, size * 0.7), 180, 360, fill=WHITE)
    draw.polygon([(size * 0.22 * SCALE, size * 0.42 * SCALE), (size * 0.78 * SCALE, size * 0.42 * SCALE),
                  (size * 0.86 * SCALE, size * 0.72 * SCALE), (size * 0.14 * SCALE, size * 0.72 * SCALE)], fill=WHITE)
    draw.ellipse(box(size * 0.42, size * 0.72, size * 0.58, size * 0.88), fill=WHITE)
    draw.ellipse(box(size * 0.64, size * 0.06, size * 0.86, size * 0.28), fill=GREEN)
    finish(image, size, size, "notifi.png")


def person(draw, cx, top, height, colour):
    head = height * 0.4
    draw.ellipse([cx - head / 2, top, cx + head / 2, top + head], fill=colour)
    draw.pieslice([cx - height * 0.42, top + height * 0.45, cx + height * 0.42, top + height * 1.3], 180, 360,
                  fill=colour)


def players(size):
    image, draw = canvas(size, size)
    s = size * SCALE
    person(draw, s * 0.66, s * 0.16, s * 0.6, DARK_GREEN)
    person(draw, s * 0.4, s * 0.2, s * 0.7, GREEN)
    finish(image, size, size, "iconoU.png")


def user(size):
    image, draw = canvas(size, size)
    s = size * SCALE
    person(draw, s * 0.5, s * 0.1, s * 0.8, WHITE)
    finish(image, size, size, "user.png")


def ping(size, colour, name):
    image, draw = canvas(size, size)
    for i, h in enumerate((0.3, 0.55, 0.8)):
        x = size * (0.14 + i * 0.26)
        draw.rounded_rectangle(box(x, size * (0.9 - h), x + size * 0.18, size * 0.9), radius=size * 0.04 * SCALE,
                               fill=colour)
    finish(image, size, size, name)


def status(size):
    image, draw = canvas(size, size)
    draw.ellipse(box(size * 0.1, size * 0.1, size * 0.9, size * 0.9), fill=(34, 197, 94, 90))
    draw.ellipse(box(size * 0.28, size * 0.28, size * 0.72, size * 0.72), fill=GREEN)
    finish(image, size, size, "status.png")


def gear(size):
    image, draw = canvas(size, size)
    c, s = size / 2 * SCALE, size * SCALE
    for i in range(8):
        a = i * math.pi / 4
        pts = []
        for da, r in ((-0.2, 0.3), (-0.13, 0.44), (0.13, 0.44), (0.2, 0.3)):
            pts.append((c + math.cos(a + da) * r * s, c + math.sin(a + da) * r * s))
        draw.polygon(pts, fill=WHITE)
    draw.ellipse([c - 0.32 * s, c - 0.32 * s, c + 0.32 * s, c + 0.32 * s], fill=WHITE)
    draw.ellipse([c - 0.13 * s, c - 0.13 * s, c + 0.13 * s, c + 0.13 * s], fill=(0, 0, 0, 0))
    finish(image, size, size, "config.png")


def app_icon():
    """The emblem on a dark rounded square, drawn once per icon size."""
    sizes = [16, 24, 32, 48, 64, 128, 256]
    images = []
    for size in sizes:
        image, draw = canvas(size, size)
        draw.rounded_rectangle(box(0, 0, size, size), radius=size * 0.2 * SCALE, fill=DARK)
        emblem(draw, size * 0.16, size * 0.14, size * 0.68)
        images.append(image.resize((size, size), Image.LANCZOS))
    largest = images[-1]
    largest.save(os.path.join(HERE, "icono.ico"), format="ICO", sizes=[(s, s) for s in sizes],
                 append_images=images[:-1])


if __name__ == "__main__":
    logo()
    web(64)
    chat(48)
    camera(48)
    social_f(48)
    play_video(500)
    note(48)
    minimize(256)
    close(256)
    bell(48)
    players(64)
    user(25)
    ping(30, GREEN, "pingG.png")
    ping(30, RED, "pingR.png")
    status(64)
    gear(50)
    app_icon()
