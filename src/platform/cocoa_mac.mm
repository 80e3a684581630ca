// The Cocoa calls of the macOS build. Manual reference counting (no ARC): the file is also
// compiled, for syntax and types only, against GNUstep's AppKit, whose runtime has no ARC.
#import <AppKit/AppKit.h>

#include <stdexcept>
#include <string>

#include "platform/cocoa_mac.h"

#if defined(GNUSTEP)
// GNUstep's AppKit lacks a few names that macOS has had since 10.10; declared here as macOS
// declares them, so that the check compiles the very calls the Mac build makes.
@interface NSAlert (OrvaneNewerAppKit)
- (void)layout;
@end
typedef struct {
  NSInteger majorVersion;
  NSInteger minorVersion;
  NSInteger patchVersion;
} NSOperatingSystemVersion;
@interface NSProcessInfo (OrvaneNewerFoundation)
- (NSOperatingSystemVersion)operatingSystemVersion;
@end
static const NSAlertStyle NSAlertStyleCritical = NSCriticalAlertStyle;
#endif

namespace {

NSString* ns_text(const std::string& text) {
  NSString* s = [[[NSString alloc] initWithBytes:text.data()
                                          length:text.size()
                                        encoding:NSUTF8StringEncoding] autorelease];
  // Text that is not UTF-8 shows as nothing rather than failing the whole call.
  return s != nil ? s : @"";
}

std::string text_of(NSException* e) {
  NSString* reason = [e reason];
  NSString* name = [e name];
  std::string text = name != nil ? [name UTF8String] : "NSException";
  if (reason != nil) text += std::string(": ") + [reason UTF8String];
  return text;
}

// The window behind a native handle: Qt hands out the window's content view.
NSWindow* window_of(const void* handle) {
  if (handle == nullptr) return nil;
  id object = static_cast<id>(const_cast<void*>(handle));
  if ([object isKindOfClass:[NSWindow class]]) return (NSWindow*)object;
  if ([object isKindOfClass:[NSView class]]) return [(NSView*)object window];
  return nil;
}

}  // namespace

// One alert, built and run on the main thread for a caller that waits on another thread.
@interface OrvaneAlertRun : NSObject {
 @public
  const orvane::AlertPlan* plan;  // the caller's, alive while -run runs
  const void* parent_handle;
  NSWindow* parent;  // retained; set by -run
  long response;
  std::string* failure;  // the caller's; set when the alert could not be shown
}
- (void)run;
- (void)centre:(NSAlert*)alert;
@end

@implementation OrvaneAlertRun

- (void)dealloc {
  [parent release];
  [super dealloc];
}

- (void)run {
  @try {
    parent = [window_of(parent_handle) retain];
    NSAlert* alert = [[[NSAlert alloc] init] autorelease];
    if (plan->critical_style) [alert setAlertStyle:NSAlertStyleCritical];
    [alert setMessageText:ns_text(plan->message_text)];
    [alert setInformativeText:ns_text(plan->informative_text)];
    for (const std::string& label : plan->buttons) [alert addButtonWithTitle:ns_text(label)];
    if (plan->icon) {
      NSImage* image =
          [[[NSImage alloc] initWithContentsOfFile:ns_text(plan->icon->string())] autorelease];
      if (image != nil) [alert setIcon:image];  // an icon that does not load is left out
    }
    if (parent != nil) {
      [self centre:alert];
      // runModal centres the alert on the screen as it starts; this runs at the first turn of
      // its modal loop, after that, and wins.
      [[NSRunLoop mainRunLoop] performSelector:@selector(centre:)
                                        target:self
                                      argument:alert
                                         order:0
                                         modes:[NSArray arrayWithObject:NSRunLoopCommonModes]];
    }
    response = static_cast<long>([alert runModal]);
  } @catch (NSException* e) {
    *failure = text_of(e);
  }
}

- (void)centre:(NSAlert*)alert {
  @try {
    [alert layout];
    NSWindow* panel = [alert window];
    const NSRect frame = [parent frame];
    const NSRect own = [panel frame];
    const orvane::ScreenPoint origin = orvane::centred_origin(
        {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height}, own.size.width,
        own.size.height);
    [panel setFrameOrigin:NSMakePoint(origin.x, origin.y)];
  } @catch (NSException*) {
    // The alert stays where the system put it.
  }
}

@end

namespace orvane::cocoa {

void set_bundle_name(const std::string& name) {
  std::string failure;
  @autoreleasepool {
    @try {
      NSBundle* bundle = [NSBundle mainBundle];
      NSDictionary* info = [bundle localizedInfoDictionary];
      if (info == nil || [info count] == 0) info = [bundle infoDictionary];
      if (info == nil) {
        failure = "the main bundle has no information dictionary";
      } else {
        // The bundle's dictionary is mutable behind its read-only type; when it is not, the
        // call raises and the name stays.
        [(NSMutableDictionary*)info setObject:ns_text(name) forKey:@"CFBundleName"];
      }
    } @catch (NSException* e) {
      failure = text_of(e);
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

std::string product_version() {
  @autoreleasepool {
    const NSOperatingSystemVersion v = [[NSProcessInfo processInfo] operatingSystemVersion];
    return std::to_string(v.majorVersion) + "." + std::to_string(v.minorVersion) + "." +
           std::to_string(v.patchVersion);
  }
}

void enable_shadow(const void* window) {
  std::string failure;
  @autoreleasepool {
    @try {
      NSWindow* w = window_of(window);
      if (w == nil) {
        failure = "no NSWindow behind the native window";
      } else {
        [w setHasShadow:YES];
        [w invalidateShadow];
      }
    } @catch (NSException* e) {
      failure = text_of(e);
    }
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

long run_alert(const AlertPlan& plan, const void* parent) {
  std::string failure;
  long response = 0;
  @autoreleasepool {
    OrvaneAlertRun* run = [[OrvaneAlertRun alloc] init];
    run->plan = &plan;
    run->parent_handle = parent;
    run->failure = &failure;
    [run performSelectorOnMainThread:@selector(run) withObject:nil waitUntilDone:YES];
    response = run->response;
    [run release];
  }
  if (!failure.empty()) throw std::runtime_error("alert not shown: " + failure);
  return response;
}

}  // namespace orvane::cocoa
