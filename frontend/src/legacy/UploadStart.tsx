// The legacy spaces tab until its listing arrives: the two ways to start an upload into the space's root.
import { pick } from '../shell/picker';
import { uploadTasks } from '../shell/uploads';
import { osPlatform } from '../shell/platform';

async function upload(directory: boolean): Promise<void> {
  const paths = await pick({ directory, multiple: true, title: directory ? 'Add folders to upload' : 'Add files to upload' });
  if (!paths) return;
  const platform = await osPlatform();
  void uploadTasks.beginUpload({ files: directory ? [] : paths, dirs: directory ? paths : [], platform, simulate: false, browsePrefix: '' });
}

export function LegacyUploadStart({ params: _params }: { params: Record<string, string> }) {
  return (
    <div class="legacy-upload-start">
      <button type="button" class="legacy-button legacy-button--primary" onClick={() => void upload(false)}>
        UPLOAD FILES
      </button>
      <button type="button" class="legacy-button" onClick={() => void upload(true)}>
        UPLOAD FOLDERS
      </button>
    </div>
  );
}
