{
  "variables": {
    "kova_client_dir": "<!(node scripts/source-dir.js client)",
    "kova_warnings": [
      "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wmissing-declarations",
      "-Wformat=2", "-Wconversion",
      "<!@(node -p \"process.env.KOVA_WERROR === '1' ? '-Werror' : ''\")"
    ]
  },
  "targets": [
    {
      "target_name": "kova_pty",
      "sources": [
        "src/addon.cc",
        "<!@(node scripts/source-dir.js client --sources)"
      ],
      "include_dirs": [
        "<(kova_client_dir)/include"
      ],
      "defines": [
        "NAPI_VERSION=8",
        "NAPI_CPP_EXCEPTIONS",
        "NODE_ADDON_API_DISABLE_DEPRECATED"
      ],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17"],
      "cflags_cc": [
        "-std=c++20",
        "-isystem", "<!(node -p \"require('node:path').dirname(require.resolve('node-addon-api/package.json'))\")",
        "<@(kova_warnings)"
      ]
    },
    {
      # The launcher the package starts its programs through, built from its
      # own sources: a plain C++ program without exceptions, linked
      # statically where the C library's archive is installed.
      "target_name": "kova",
      "type": "executable",
      "sources": [
        "<!@(node scripts/source-dir.js launcher --sources)"
      ],
      "cflags_cc!": ["-std=gnu++17"],
      "cflags_cc": ["-std=c++20", "-fno-exceptions", "-fno-rtti", "<@(kova_warnings)"],
      "ldflags": ["<!@(node scripts/static-flag.js)"]
    }
  ]
}
