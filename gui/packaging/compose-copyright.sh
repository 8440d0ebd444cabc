#!/bin/sh
# Writes the package's copyright file: the project's own (first argument), then the paragraphs of Dear ImGui's
# Debian copyright file (second argument), whose code is compiled into the program. Their file patterns are put
# under .deps/imgui, where the setup unpacks that source; the header and the Debian packaging's own paragraph
# are left out.
set -eu
own=$1
imgui=$2
out=$3
{
    cat "$own"
    awk '
        function under_deps(patterns,   n, parts, i, r) {
            n = split(patterns, parts, /[ \t]+/)
            r = ""
            for (i = 1; i <= n; i++)
                if (parts[i] != "") r = r " .deps/imgui/" parts[i]
            return r
        }
        BEGIN { RS = ""; FS = "\n" }
        NR == 1 || $1 ~ /^Files:[ \t]*debian\// { next }
        {
            text = ""
            in_files = 0
            for (i = 1; i <= NF; i++) {
                line = $i
                if (line ~ /^Files:/) {
                    in_files = 1
                    sub(/^Files:/, "", line)
                    line = "Files:" under_deps(line)
                } else if (in_files && line ~ /^[ \t]/) {
                    line = under_deps(line)
                } else {
                    in_files = 0
                }
                text = text line "\n"
            }
            printf "\n%s", text
        }' "$imgui"
} >"$out.tmp"
mv "$out.tmp" "$out"
