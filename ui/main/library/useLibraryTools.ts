// The library list of one filter, 20 tools a page, fetched page by page.
import { useInfiniteQuery } from "@tanstack/react-query";
import { executeWithTokenRefresh, useStore } from "../app/store";
import { libraryApi } from "../../shared/library/client";
import { PAGE_SIZE } from "../../shared/library/logic";
import { CLOUD_REQUEST } from "../../shared/queryClient";

export interface LibraryListFilter {
  softwareType?: string;
  organizationId?: string;
}

export const LIBRARY_TOOLS_KEY = "libraryTools";

export function useLibraryTools(filter: LibraryListFilter) {
  const isAuthenticated = useStore((s) => s.isAuthenticated);
  return useInfiniteQuery({
    queryKey: [LIBRARY_TOOLS_KEY, filter],
    queryFn: ({ pageParam }) =>
      executeWithTokenRefresh((token) =>
        libraryApi.listLibraryTools(token, {
          softwareType: filter.softwareType,
          organizationId: filter.organizationId,
          limit: PAGE_SIZE,
          nextToken: pageParam,
        }),
      ),
    initialPageParam: undefined as string | undefined,
    getNextPageParam: (last) => (last.hasMore && last.nextToken ? last.nextToken : undefined),
    staleTime: 5 * 60_000,
    gcTime: 10 * 60_000,
    enabled: isAuthenticated,
    refetchOnWindowFocus: false,
    ...CLOUD_REQUEST,
  });
}
