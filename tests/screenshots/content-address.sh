# Sourced by the render scripts: the build's content address (the wizard and
# the demo's programs have it built in, so the local server must answer there).
# Sets content_url, content_host and content_port; LOOM_BUILD_DIR picks the build.
content_url="$(sed -n 's/^TANDREL_CONTENT_BASE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")"
if [ -z "$content_url" ]; then
    echo "no TANDREL_CONTENT_BASE_URL in $build/CMakeCache.txt (configure the build first)" >&2
    exit 1
fi
content_host="$(echo "$content_url" | sed -E 's#^[a-z]+://([^/:]+).*#\1#')"
content_port="$(echo "$content_url" | sed -nE 's#^[a-z]+://[^/:]+:([0-9]+).*#\1#p')"
case "$content_url" in
    http://127.0.0.1:*|http://localhost:*) ;;
    *) echo "the build's content address $content_url is not a local http address; the render scripts serve it on loopback" >&2
       exit 1 ;;
esac
echo "content address: $content_url" >&2
