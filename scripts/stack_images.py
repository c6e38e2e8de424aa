#!/usr/bin/env python3
"""Draws the local stack's news images (original, flat) into the given folder."""
import sys
from PIL import Image, ImageDraw, ImageFont

SLIDES = [
    ("2.png", (34, 197, 94), "Bienvenido a Vendramoria"),
    ("sa-mp-0000000.png", (90, 107, 245), "Nuevos trabajos en Los Santos"),
    ("sa-mp-000.png", (245, 158, 11), "Evento de fin de semana"),
]


def font(size):
    for name in ("DejaVuSans-Bold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"):
        try:
            return ImageFont.truetype(name, size)
        except OSError:
            pass
    return ImageFont.load_default()


def main(out):
    w, h = 1280, 500
    for name, colour, text in SLIDES:
        img = Image.new("RGB", (w, h), (17, 19, 24))
        draw = ImageDraw.Draw(img)
        for i in range(0, w + h, 40):
            draw.line([(i, 0), (i - h, h)], fill=tuple(c // 3 for c in colour), width=14)
        draw.rectangle([80, 300, 80 + 24 * len(text) + 40, 380], fill=colour)
        draw.text((100, 315), text, fill=(255, 255, 255), font=font(40))
        img.save(f"{out}/{name}")


if __name__ == "__main__":
    main(sys.argv[1])
