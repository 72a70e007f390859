{
  "variables": {
    "kova_client_dir": "<!(node scripts/client-dir.js)"
  },
  "targets": [
    {
      "target_name": "kova_pty",
      "sources": [
        "src/addon.cc",
        "<!@(node scripts/client-dir.js --sources)"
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
        "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wmissing-declarations",
        "-Wformat=2", "-Wconversion",
        "<!@(node -p \"process.env.KOVA_WERROR === '1' ? '-Werror' : ''\")"
      ]
    }
  ]
}
