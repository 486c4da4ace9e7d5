// The content items of a tool result and the contents of a resource read, as they come over the
// wire: every member may be missing or of the wrong type, so each is `unknown` until a renderer
// has looked at it.
export interface TextItem { type: 'text'; text?: unknown }
export interface ImageItem { type: 'image'; data?: unknown; mimeType?: unknown }
export interface AudioItem { type: 'audio'; data?: unknown; mimeType?: unknown }
export interface ResourceLinkItem {
  type: 'resource_link'; uri?: unknown; name?: unknown; title?: unknown; description?: unknown; mimeType?: unknown;
}
export interface EmbeddedResourceItem { type: 'resource'; resource?: unknown }

export type ContentItem = TextItem | ImageItem | AudioItem | ResourceLinkItem | EmbeddedResourceItem;
export type ContentType = ContentItem['type'];

// One entry of a read's `contents` (or an embedded resource): a text or a base64 blob.
export interface ResourceContents { uri?: unknown; mimeType?: unknown; text?: unknown; blob?: unknown }

export const contentTypes: readonly ContentType[] = ['text', 'image', 'audio', 'resource_link', 'resource'];

export function isContentItem(v: unknown): v is ContentItem {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
    && contentTypes.includes((v as { type?: unknown }).type as ContentType);
}

export const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
