# Values the community fills in at build time. The defaults are reserved
# documentation names so that a plain build talks to nobody real.
set(VENDRAMORIA_UPDATE_SERVER_URL "https://updates.vendramoria.example" CACHE STRING "Update server base URL, no trailing slash")
# Mirrors of the update server: base URLs of static hosts that carry a copy of
# its files, tried in this order when it is down. ';'-separated; empty: none.
set(VENDRAMORIA_UPDATE_MIRRORS "" CACHE STRING "Update server mirrors: base URLs, ';'-separated")
set(VENDRAMORIA_GAME_SERVER_HOST "play.vendramoria.example" CACHE STRING "Game server host name (port 7777)")
set(VENDRAMORIA_GAME_SERVER_ADDRESS "203.0.113.10" CACHE STRING "Game server IPv4 address as the SA-MP client names its cache folder")
set(VENDRAMORIA_FACEBOOK_URL "https://facebook.vendramoria.example/" CACHE STRING "Facebook page")
set(VENDRAMORIA_INSTAGRAM_URL "https://instagram.vendramoria.example/" CACHE STRING "Instagram page")
set(VENDRAMORIA_DISCORD_URL "https://discord.vendramoria.example/" CACHE STRING "Discord invite")
set(VENDRAMORIA_WEBSITE_URL "https://www.vendramoria.example/" CACHE STRING "Community web site")
set(VENDRAMORIA_YOUTUBE_URL "https://youtube.vendramoria.example/" CACHE STRING "YouTube channel")
set(VENDRAMORIA_TIKTOK_URL "https://tiktok.vendramoria.example/" CACHE STRING "TikTok page")
# Minisign public keys (the base64 key line of each .pub file), separated by ';'.
# Empty means the launcher trusts no downloaded executable.
set(VENDRAMORIA_TRUSTED_KEYS "" CACHE STRING "Minisign public keys trusted for downloads, ';'-separated")
