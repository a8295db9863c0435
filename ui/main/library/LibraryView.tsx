// Placeholder until the tool library lands; it replaces this file.
export default function LibraryView() {
  return <div className="flex flex-1 items-center justify-center opacity-60" data-placeholder="library">Tool library (placeholder)</div>;
}
