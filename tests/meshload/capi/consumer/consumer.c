/* A program outside the tree: starts the engine through the installed C API,
 * asks for a loopback URL and stops the engine again. argv[1]: a folder. */
#include <meshload/zo2d.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  char text[512];
  if (argc < 2) return 2;
  if (ZO2D_version(text, sizeof text) != 8 || strcmp(text, "1.2.1659") != 0) return 3;
  if (ZO2D_host(text, sizeof text) != 0) return 4;
  if (ZO2D_init("appid", "appkey", "consumer", argv[1], "", "1.0", "", "", "", "") != 1) return 5;
  if (ZO2D_host(text, sizeof text) <= 17) return 6;
  ZO2D_getLocalVodUrl("http://cdn.example/a.mp3", "r1", text, sizeof text);
  if (strstr(text, "/vod.vhost/cdn.example/a.mp3?xmode=ordered&xresid=r1") == NULL) return 7;
  ZO2D_destroy();
  if (ZO2D_host(text, sizeof text) != 0) return 8;
  puts(text[0] == '\0' ? "consumer ok" : "consumer bad");
  return 0;
}
