#version 440
// Paints a texture clipped to a rounded rectangle, with an antialiased edge
// one pixel wide, without an offscreen layer for the mask. The source can be
// an Image (its own texture) or a layer; sourceRect maps the item onto the
// texture (offset, scale), so that the image's fill mode is kept.
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 itemSize;
    float radius;
    vec4 sourceRect;
};
layout(binding = 1) uniform sampler2D source;

void main() {
    vec2 uv = sourceRect.xy + qt_TexCoord0 * sourceRect.zw;
    vec4 color = texture(source, clamp(uv, 0.0, 1.0));
    if (uv.x < 0.0 || uv.y < 0.0 || uv.x > 1.0 || uv.y > 1.0)
        color = vec4(0.0);
    vec2 half_ = itemSize * 0.5;
    float r = min(radius, min(half_.x, half_.y));
    vec2 q = abs(qt_TexCoord0 * itemSize - half_) - (half_ - vec2(r));
    float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
    fragColor = color * clamp(0.5 - d, 0.0, 1.0) * qt_Opacity;
}
