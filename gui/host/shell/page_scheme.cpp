/*
 * Answers the page's resource requests from the bundle held in memory and holds the view to its
 * single entry document. serve_page_scheme works on the web context and keep_to_the_page on the
 * view, so requests reach on_page_request while navigations reach on_decide_policy. Both handlers
 * get their state as plain pointers without a destroy callback, so Impl must outlive whatever can
 * still call them. showing_page serves the delivery code, which drops a batch when the view shows
 * something else.
 */
#include "window_impl.hpp"

#include <string_view>

#include "page_assets.hpp"

namespace ostrel::gui::window {

// Compares parsed parts instead of a text prefix, so a host that merely begins with kPageHost does
// not match. Null and unparsable text count as foreign.
bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  // The host is null for addresses without an authority, such as data:text. The result is worked
  // out before the unref because both strings belong to parsed.
  const bool ours = std::string_view(g_uri_get_scheme(parsed)) == kPageScheme && host != nullptr &&
                    std::string_view(host) == kPageHost;
  g_uri_unref(parsed);
  return ours;
}

// The one document the window shows; a fragment stays within it.
bool is_entry_uri(std::string_view uri) {
  // With "#top" after the entry address the rest starts with '#' and passes; with "?a=1" or
  // further path text it is refused.
  if (!uri.starts_with(kPageEntryUri)) return false;
  const std::string_view rest = uri.substr(kPageEntryUri.size());
  return rest.empty() || rest.front() == '#';
}

bool showing_page(const Impl* impl) {
  return impl->view != nullptr && is_page_uri(webkit_web_view_get_uri(impl->view));
}

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The path alone does not tell which host was asked for, so the whole address is checked before
  // the lookup.
  const PageAsset* asset =
      is_page_uri(uri) ? impl->bundle.page.find(webkit_uri_scheme_request_get_path(request))
                       : nullptr;
  if (asset == nullptr) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The response holds its own reference to the stream, and the stream one to the bytes; the two
  // smart pointers give up only ours on return.
  std::unique_ptr<GInputStream, ObjectUnref> stream(
      g_memory_input_stream_new_from_bytes(asset->bytes.get()));
  std::unique_ptr<WebKitURISchemeResponse, ObjectUnref> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(asset->bytes.get()))));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  // This call takes ownership of headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Only the entry document is ever shown, and never in a second window: any other address, even
// of our own scheme, would leave the window blank. Sub-resources are not navigations and load
// through on_page_request.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // A response decision is not a navigation decision, and the cast below would be wrong for it.
  // FALSE leaves it to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !is_entry_uri(uri)) {
    // TRUE tells WebKit the decision has been made; with FALSE its default handler would still
    // run.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void serve_page_scheme(Impl* impl) {
  webkit_web_context_register_uri_scheme(impl->web_context, std::string(kPageScheme).c_str(),
                                         on_page_request, impl, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl->web_context), std::string(kPageScheme).c_str());
}

void keep_to_the_page(Impl* impl) {
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
}

}  // namespace ostrel::gui::window
