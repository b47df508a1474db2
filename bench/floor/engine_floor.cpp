// The engine's floor: the least a WebKitGTK window of our size costs when its host changes a few
// book cells ten times a second. No feed, no host, no parsing beyond one small JSON text per
// tick: what is left is the engine's own work for such a page. bench/window_cpu.mjs measures it
// alternately with the real window. Asserts nothing.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// Shaped like ours: a toolbar, a statistics bar, a book of 14 rows by 7 cells, a tape and a
// footer, dark and monospaced, laid out as our page is. Only the book's cells ever change.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
html,body{margin:0;height:100%;background:#0a0a0a;color:#ddd;font:12px monospace;overflow:hidden}
body{display:flex;flex-direction:column}
#bar,#stats,#foot{flex:none;background:#141414;padding:4px 10px}
#main{flex:1;display:flex;min-height:0}
#book{flex:1;overflow:auto;contain:strict}
#tape{width:320px;overflow:auto;contain:strict}
table{border-collapse:collapse;width:100%}
td{padding:1px 6px;text-align:right;white-space:nowrap}
.b{color:#2ecc71}.a{color:#e74c3c}
</style></head><body>
<div id="bar">AAPL &nbsp; Connect &nbsp; Depth 7</div>
<div id="stats">Pressure 1.00 &nbsp; Z +0.00 &nbsp; CumΔ +0.0 &nbsp; ↑0 ↓0</div>
<div id="main"><div id="book"><table id="t"></table></div>
<div id="tape"><table id="p"></table></div></div>
<div id="foot">Spread: $0.0100 &nbsp; Updates: 0</div>
<script>
const t = document.getElementById('t');
for (let r = 0; r < 14; r++) {
  const tr = t.insertRow();
  for (let c = 0; c < 7; c++) {
    const td = tr.insertCell();
    td.className = c < 3 ? 'b' : c > 3 ? 'a' : '';
    td.textContent = c === 3 ? '' : String(100 + r);
  }
}
const p = document.getElementById('p');
for (let r = 0; r < 40; r++) {
  const tr = p.insertRow();
  for (const v of ['14:30:00', '187.5000', '100', 'NSDQ']) tr.insertCell().textContent = v;
}
window.tick = (batch) => {
  for (const [row, col, text] of JSON.parse(batch)) {
    const cell = t.rows[row].cells[col];
    if (cell.textContent !== text) cell.textContent = text;
  }
};
</script></body></html>)";

struct Floor {
  WebKitWebView* view = nullptr;
  std::mt19937 random{7};
};

// A few cells, as a calm book changes between two of our 100 ms emissions.
gboolean on_tick(gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  std::string batch = "[";
  for (int i = 0; i < 3; ++i) {
    const int row = static_cast<int>(floor->random() % 14);
    const int col = (floor->random() % 2 == 0) ? 0 : 6;
    if (i > 0) batch += ',';
    batch += "[" + std::to_string(row) + "," + std::to_string(col) + ",\"" +
             std::to_string(100 + floor->random() % 900) + "\"]";
  }
  batch += "]";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "batch", g_variant_new_string(batch.c_str()));
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(floor->view, "tick(batch)", -1, args, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(args);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // As the real window starts: no GL, no DMA-BUF renderer, compositing never.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "engine_floor: cannot open the display\n");
    return 1;
  }
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  Floor floor;
  floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  webkit_web_view_load_html(floor.view, kPage, "about:blank");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "ostrel engine floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(floor.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add(100, on_tick, &floor);
  gtk_main();
  g_object_unref(context);
  return 0;
}
